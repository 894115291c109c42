<?php
// Test worker for the end-to-end tests: speaks the orchestrator's worker protocol and appends
// one line per handled message, "<id> <data>", to the file named by HX_WORKER_LOG. A message
// whose data begins with "fail" is answered "message failed <id>" (and not recorded); one whose
// data begins with "slow" takes 50 ms before it is recorded, so that deliveries wait unsettled.
$opts = getopt('', ['port:', 'memory_limit:', 'max_messages:', 'worker_breath_time:', 'worker_breath_after:']);
$port = (int)($opts['port'] ?? 0);
$log = getenv('HX_WORKER_LOG');
$server = @stream_socket_server("tcp://127.0.0.1:$port", $errno, $errstr);
if ($server === false || $log === false || $log === '') {
    fwrite(STDERR, "cannot start: $errstr\n");
    echo "server down\n";
    exit(1);
}
echo "server ok\n";
$conn = stream_socket_accept($server, -1);
if ($conn === false) exit(1);
stream_set_write_buffer($conn, 0);

function read_exact($conn, $n) {
    $buf = '';
    while (strlen($buf) < $n) {
        $chunk = fread($conn, $n - strlen($buf));
        if ($chunk === false || $chunk === '') {
            if (feof($conn)) return null;
            continue;
        }
        $buf .= $chunk;
    }
    return $buf;
}

while (true) {
    $header = read_exact($conn, 21);
    if ($header === null) exit(0);
    if (substr($header, 0, 5) !== 'SIZE=') { fwrite(STDERR, "bad header\n"); exit(2); }
    $json = read_exact($conn, (int)substr($header, 5));
    if ($json === null) exit(0);
    $msg = json_decode($json, true);
    $id = $msg['id'];
    $data = (string)($msg['data'] ?? '');
    if (str_starts_with($data, 'fail')) {
        fwrite($conn, "message failed $id\nnext\n");
        continue;
    }
    if (str_starts_with($data, 'slow')) usleep(50000);
    file_put_contents($log, "$id $data\n", FILE_APPEND | LOCK_EX);
    fwrite($conn, "message ok $id\nnext\n");
}
