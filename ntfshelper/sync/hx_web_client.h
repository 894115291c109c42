// ntfshelper/sync/hx_web_client.h: the push of an external folder's changes to the server.
//
// pushChanges turns a store's dirty records into "extchanges" documents (the first carries 202
// changes, each later one 201) and posts each to <server URL>/app/sync/pushexternalchanges over
// HTTP, or over HTTPS with the process's default client context when the URL's scheme is https
// in any case. The server applies the changes and writes the records itself. The security key is
// never written to the log.
//
// A push runs on the scanner's thread; the object has no state.
#pragma once

#include <string>

#include "ntfshelper/sync/fs_sync_db.h"
#include "platform/datasync/data_sync_store.h"

class HXWebClient {
 public:
  virtual ~HXWebClient();

  // True when every document was accepted (or nothing was dirty); the dirty records are then
  // cleared. A failed post, or a record whose stored state cannot be looked up, ends the push
  // with false and leaves the dirty records as they are.
  bool pushChanges(const Nelvor::Sync::ExternalFolder& folder,
                   Nelvor::DataSync::DataSyncStore& store, Nelvor::Sync::FSSyncDB& db);
  // One exchange; true when the server accepted the document.
  bool postChanges(const std::string& serverUrl, const std::string& document);
  // Reads the first commands/command of a reply: false when the text is no XML or lacks them.
  static bool parseCommandReply(const std::string& reply, std::string& type, bool& accepted,
                                std::string& message);
};
