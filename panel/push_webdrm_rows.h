// panel/push_webdrm_rows.h: the Push Service and WebDRM rows, two node services.
//
// `hxpushservice` runs pushservice\index.js and needs the message queue `hxorchestrator` and
// its ".env", made from ".env.dist" when missing (a file-system error there is logged and
// counts as a missing file); after registering, its wrapper exit rule for code 0 is "Exit".
// `hxwebdrm` runs webdrm\index.js and needs the document preview service `hxdocservice`, which
// its install routine registers silently when missing. InstallPushService and
// InstallWebDrmService are shared with the message queue's and the web server's Start.
// Thread-safety: the GUI thread only.
#pragma once

#include "panel/handler_steps.h"

namespace Nelvor::Sync {

void OnPushServiceStart();
void OnPushServiceStop();
void OnPushServiceInstall();
void OnPushServiceConfig();
void OnWebDrmStart();
void OnWebDrmStop();
void OnWebDrmInstall();

bool EnsurePushEnvFile();
void InstallPushService(InstallMode mode);
void InstallWebDrmService(InstallMode mode);

}  // namespace Nelvor::Sync
