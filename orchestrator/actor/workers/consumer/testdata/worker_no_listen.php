<?php
// Test worker that claims to be ready but never opens its port.
echo "server ok\n";
sleep(3600);
