<?php
// Stand-in for the web application's change receiver, run by the tests under `php -S`.
// The first path segment says how to answer: accept, refuse, unauthorized, error, notxml, deep
// (elements nested 100,000 deep).
// Each request is appended to $HX_STANDIN_DIR/requests.log as one JSON line.
$uri = $_SERVER['REQUEST_URI'];
$body = file_get_contents('php://input');
$headers = function_exists('getallheaders') ? getallheaders() : [];
file_put_contents(getenv('HX_STANDIN_DIR') . '/requests.log',
    json_encode(['uri' => $uri, 'method' => $_SERVER['REQUEST_METHOD'], 'headers' => $headers,
                 'body' => base64_encode($body)]) . "\n", FILE_APPEND | LOCK_EX);
$mode = explode('/', trim($uri, '/'))[0];
header('Content-Type: text/xml');
switch ($mode) {
  case 'refuse':
    echo '<commands><command><type>pushexternalchanges</type><message>quota exceeded</message>'
       . '<result>0</result></command></commands>';
    break;
  case 'unauthorized':
    http_response_code(401);
    break;
  case 'error':
    http_response_code(500);
    echo 'boom';
    break;
  case 'notxml':
    echo 'this is no xml';
    break;
  case 'deep':
    echo '<commands>' . str_repeat('<a>', 100000);
    break;
  default:
    echo '<commands><command><type>pushexternalchanges</type><message></message>'
       . '<result>1</result></command></commands>';
}
