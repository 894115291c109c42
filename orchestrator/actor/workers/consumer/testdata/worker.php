<?php
// Test worker: speaks the orchestrator's worker protocol. What it does with a message depends
// on the message's topic:
//   ok (or anything else)  "message ok <id>", "next"
//   failed                 "message failed <id>", "next"
//   stop                   "message ok <id>", "stop", then exits
//   crash                  exits without an answer
//   hang                   never answers
//   noid                   "message ok", "next"
//   wrongid                "message ok not-<id>", then "message ok <id>", "next"
//   staleinone             "message ok not-<id>", "message ok <id>", "next" in one write
//   twice                  "message ok <id>" twice, "next"
//   echo                   prints "got <json>" on stdout, then as ok
//   slow                   waits 200 ms, then as ok
// After --max_messages messages it answers "stop" and exits (recycling).
$opts = getopt('', ['port:', 'memory_limit:', 'max_messages:', 'worker_breath_time:', 'worker_breath_after:']);
$port = (int)($opts['port'] ?? 0);
$max = (int)($opts['max_messages'] ?? 1000);
$server = @stream_socket_server("tcp://127.0.0.1:$port", $errno, $errstr);
if ($server === false) {
    fwrite(STDERR, "cannot listen: $errstr\n");
    echo "server down\n";
    exit(1);
}
fwrite(STDERR, "worker starting on $port\n");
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

$handled = 0;
while (true) {
    $header = read_exact($conn, 21);
    if ($header === null) exit(0);
    if (substr($header, 0, 5) !== 'SIZE=') { fwrite(STDERR, "bad header\n"); exit(2); }
    $json = read_exact($conn, (int)substr($header, 5));
    if ($json === null) exit(0);
    $msg = json_decode($json, true);
    $id = $msg['id'];
    $handled++;
    $ready = ($handled >= $max) ? "stop" : "next";
    switch ($msg['topic']) {
        case 'failed': fwrite($conn, "message failed $id\n$ready\n"); break;
        case 'stop': fwrite($conn, "message ok $id\nstop\n"); fflush($conn); usleep(50000); exit(0);
        case 'crash': exit(3);
        case 'hang': sleep(3600); break;
        case 'noid': fwrite($conn, "message ok\n$ready\n"); break;
        case 'wrongid': fwrite($conn, "message ok not-$id\n"); usleep(20000); fwrite($conn, "message ok $id\n$ready\n"); break;
        case 'staleinone': fwrite($conn, "message ok not-$id\nmessage ok $id\n$ready\n"); break;
        case 'twicenoid': fwrite($conn, "message ok\nmessage ok\n$ready\n"); break;
        case 'twice': fwrite($conn, "message ok $id\nmessage ok $id\n$ready\n"); break;
        case 'echo': echo "got $json\n"; fwrite($conn, "message ok $id\n$ready\n"); break;
        case 'slow': usleep(200000); fwrite($conn, "message ok $id\n$ready\n"); break;
        default: fwrite($conn, "message ok $id\n$ready\n");
    }
    if ($ready === 'stop') { usleep(50000); exit(0); }
}
