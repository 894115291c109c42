<?php
// Test worker that gives up at once.
echo "server down\n";
sleep(3600);
