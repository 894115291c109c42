<?php
// Benchmark worker: answers every frame with "message ok <id>" and "next" at once.
$opts = getopt('', ['port:', 'memory_limit:', 'max_messages:', 'worker_breath_time:', 'worker_breath_after:']);
$port = (int)($opts['port'] ?? 0);
$server = stream_socket_server("tcp://127.0.0.1:$port", $errno, $errstr);
if ($server === false) { echo "server down\n"; exit(1); }
echo "server ok\n";
$conn = stream_socket_accept($server, -1);
stream_set_write_buffer($conn, 0);
function read_exact($conn, $n) {
    $buf = '';
    while (strlen($buf) < $n) {
        $chunk = fread($conn, $n - strlen($buf));
        if ($chunk === false || $chunk === '') { if (feof($conn)) return null; continue; }
        $buf .= $chunk;
    }
    return $buf;
}
while (true) {
    $header = read_exact($conn, 21);
    if ($header === null) exit(0);
    $json = read_exact($conn, (int)substr($header, 5));
    if ($json === null) exit(0);
    $msg = json_decode($json, true);
    fwrite($conn, "message ok " . $msg['id'] . "\nnext\n");
}
