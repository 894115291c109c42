// panel/webserver_row.h: the Webserver row.
//
// apache\bin\httpd.exe runs as the service `Apache2.4`, which the program registers itself when
// run with "-k install", or, without a service, as a plain process started in apache\bin that
// outlives the panel. After every registration run the service's environment is set to the
// installation's OpenSSL configuration and module folder. Start first needs the message queue
// `hxorchestrator` and starts it, then installs or starts the push and WebDRM services; every
// Start and Install ends all running httpd.exe first. Thread-safety: the GUI thread only.
#pragma once

namespace Nelvor::Sync {

void OnWebserverStart();
void OnWebserverStop();
void OnWebserverInstall();
void OnWebserverConfig();

void KillWebServerProcesses();
bool SetWebServerServiceEnvironment();

}  // namespace Nelvor::Sync
