/*
 * Connects the main dialog to the row modules by handing it one callable for each handler name.
 * The names are the spelled-out function names, so the dialog has to use exactly the same text to
 * reach a routine. Registration itself runs none of the routines; it only stores the way to call
 * them.
 */
#include "panel/component_handlers.h"

#include "panel/app_folder_links.h"
#include "panel/async_orchestrator.h"
#include "panel/content_search_row.h"
#include "panel/cron_helper_rows.h"
#include "panel/csr_dialogs.h"
#include "panel/database_row.h"
#include "panel/doc_preview_row.h"
#include "panel/install_ssl_dialog.h"
#include "panel/memcache_row.h"
#include "panel/message_queue_row.h"
#include "panel/my_dialog.h"
#include "panel/push_webdrm_rows.h"
#include "panel/scanner_rows.h"
#include "panel/webserver_row.h"

namespace Nelvor::Sync {

void RegisterComponentHandlers(MyDialog& dialog) {
// HX_BIND(OnEtcdStart) becomes dialog.SetRoutine("OnEtcdStart", [] { OnEtcdStart(); }); so key and
// function cannot drift apart, and renaming a function renames its key. The semicolon is part of
// the macro, which is why the uses have none.
#define HX_BIND(name) dialog.SetRoutine(#name, [] { name(); });
  // ContentSearch, DocPreview, WebDrm and Memcache have no Config entry, in line with their blank
  // second link in ComponentRows().
  HX_BIND(OnCronTaskStart)
  HX_BIND(OnCronTaskStop)
  HX_BIND(OnCronTaskInstall)
  HX_BIND(OnCronTaskConfig)
  HX_BIND(OnNtfsHelperStart)
  HX_BIND(OnNtfsHelperStop)
  HX_BIND(OnNtfsHelperInstall)
  HX_BIND(OnNtfsHelperConfig)
  HX_BIND(OnDatabaseStart)
  HX_BIND(OnDatabaseStop)
  HX_BIND(OnDatabaseInstall)
  HX_BIND(OnDatabaseConfig)
  HX_BIND(OnContentSearchStart)
  HX_BIND(OnContentSearchStop)
  HX_BIND(OnContentSearchInstall)
  HX_BIND(OnDocPreviewStart)
  HX_BIND(OnDocPreviewStop)
  HX_BIND(OnDocPreviewInstall)
  HX_BIND(OnWebserverStart)
  HX_BIND(OnWebserverStop)
  HX_BIND(OnWebserverInstall)
  HX_BIND(OnWebserverConfig)
  HX_BIND(OnMessageQueueStart)
  HX_BIND(OnMessageQueueStop)
  HX_BIND(OnMessageQueueInstall)
  HX_BIND(OnMessageQueueConfig)
  HX_BIND(OnPushServiceStart)
  HX_BIND(OnPushServiceStop)
  HX_BIND(OnPushServiceInstall)
  HX_BIND(OnPushServiceConfig)
  HX_BIND(OnWebDrmStart)
  HX_BIND(OnWebDrmStop)
  HX_BIND(OnWebDrmInstall)
  HX_BIND(OnMemcacheStart)
  HX_BIND(OnMemcacheStop)
  HX_BIND(OnMemcacheInstall)
  HX_BIND(OnNetworkShareScannerStart)
  HX_BIND(OnNetworkShareScannerStop)
  HX_BIND(OnNetworkShareScannerInstall)
  HX_BIND(OnNetworkShareScannerConfig)
  HX_BIND(OnEventsApiStart)
  HX_BIND(OnEventsApiStop)
  HX_BIND(OnEventsApiInstall)
  HX_BIND(OnEventsApiConfig)
  HX_BIND(OnEtcdStart)
  HX_BIND(OnEtcdStop)
  HX_BIND(OnEtcdInstall)
  HX_BIND(OnEtcdConfig)
  HX_BIND(OnAsyncOrchestratorStart)
  HX_BIND(OnAsyncOrchestratorStop)
  HX_BIND(OnAsyncOrchestratorInstall)
  HX_BIND(OnAsyncOrchestratorConfig)
  HX_BIND(OnApplicationFolder)
  HX_BIND(OnResetAdminPassword)
  HX_BIND(OnCreateSslCsr)
  HX_BIND(OnInstallSslCert)
#undef HX_BIND
}

}  // namespace Nelvor::Sync
