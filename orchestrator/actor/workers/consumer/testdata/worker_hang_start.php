<?php
// Test worker that never becomes ready.
sleep(3600);
