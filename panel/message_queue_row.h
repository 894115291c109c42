// panel/message_queue_row.h: the Message Queue row.
//
// `hxorchestrator` is the web application's Node.js message-queue script hxorchestrator.js in
// htdocs\src\Scripts, run by the nssm wrapper with the install root's node.exe (not the async
// orchestrator's service). It replaces the old client service `hxmq` ("mqclient.exe"), which
// Install deletes with SC first. A successful Start goes on to install or start the push
// service. Thread-safety: the GUI thread only.
#pragma once

namespace Nelvor::Sync {

void OnMessageQueueStart();
void OnMessageQueueStop();
void OnMessageQueueInstall();
void OnMessageQueueConfig();
void KillMqClientProcess();

}  // namespace Nelvor::Sync
