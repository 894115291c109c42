// A plug-in for the end-to-end test: one service, "watch", that appends "<call> network <0|1>"
// to the file named by HX_PLUGIN_EVENTS at each call the host makes (create, init, startup,
// shutdown, destroy), the network switch read through the plug-in API. The file
// "data.txt" of its folder is appended to the init line, so a patched plug-in shows its new data.
#include <Poco/ClassLibrary.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/api/forwarders.h"
#include "platform/system/service.h"
#include "platform/util/path.h"

namespace {

void record(const std::string& line) {
  const char* file = std::getenv("HX_PLUGIN_EVENTS");
  if (!file) return;
  std::ofstream(file, std::ios::app)
      << line << " network " << (Nelvor::API::NetworkManager::networkEnable() ? 1 : 0) << "\n";
}

class Watch : public Nelvor::System::Service {
 public:
  Watch() { record("create"); }
  ~Watch() override { record("destroy"); }
  bool init(const std::string& folder) override {
    std::ifstream in(Nelvor::Util::nativePath(folder + "data.txt"));
    std::ostringstream data;
    data << in.rdbuf();
    record("init " + data.str());
    return true;
  }
  const std::string& name() const override { return name_; }
  bool startup(Nelvor::System::MessageDispatcher*) override {
    record("startup");
    return true;
  }
  bool shutdown() override {
    record("shutdown");
    return true;
  }
  void onMessage(const void*, std::shared_ptr<Nelvor::Data::Message>&) override {}

 private:
  std::string name_ = "watch";
};

}  // namespace

POCO_BEGIN_MANIFEST(Nelvor::System::Service)
POCO_EXPORT_INTERFACE(Watch, "watch")
POCO_END_MANIFEST

extern "C" {
__attribute__((visibility("default"))) const char* GetPluginName() { return "netwatch"; }
__attribute__((visibility("default"))) const char* GetPluginDescription() {
  return "Network watch";
}
__attribute__((visibility("default"))) const char* GetPluginVersion() { return "1.0.0.0"; }
__attribute__((visibility("default"))) const char* GetPluginType() { return "ApplicationPlugin"; }
__attribute__((visibility("default"))) const char* GetPluginURL() { return "/plugins/netwatch"; }
}
