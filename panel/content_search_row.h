// panel/content_search_row.h: the Content Search row, Java detection and the srvany registration.
//
// Solr runs as the service `solrservice` under the install root's srvany.exe, which runs
// solr\bin\solr.cmd "start -f" in solr\bin. Install and Start first look for a Java (the
// machine's JAVA_HOME, then the JavaSoft development kits, then the runtimes, each accepted
// when its bin\java.exe exists) and store its folder in the machine variable JAVA_HOME. A start
// is confirmed by one request to Solr's system page (SolrProbeUrl), a stop by that request
// failing. An error opening or listing a JavaSoft root key ends the search as "not found" and
// is logged at error priority.
// Thread-safety: the GUI thread only.
#pragma once

#include <string>

namespace Nelvor::Sync {

void OnContentSearchInstall();
void OnContentSearchStart();
void OnContentSearchStop();

bool DetectJava(std::string& home, std::string& java_exe);
void SetJavaHome(const std::string& home);
void RunSolrStopAll();

// The page that tells how to install OpenJDK, opened when no Java is found.
inline constexpr char kOpenJdkHelpUrl[] = "https://support.example.com/docs/install-openjdk";

// The address of Solr's system page; a setting whose default is Solr's own port.
inline constexpr char kDefaultSolrProbeUrl[] =
    "http://127.0.0.1:8983/solr/admin/info/system?wt=json&_=1492722004855";
const std::string& SolrProbeUrl();
void SetSolrProbeUrl(std::string url);

// Registers `service` as srvany.exe of the install root with display name `display_name`, then
// writes its Parameters: AppDirectory, Application, AppParameters. False after a "Failed" box
// (registration refused, service key missing); registry errors throw POCO exceptions.
bool RegisterSrvanyService(const std::string& service, const std::string& display_name,
                           const std::string& app_directory, const std::string& application,
                           const std::string& app_parameters);

// "SYSTEM\ControlSet001\Services\" + service.
std::string ServiceKeyPath(const std::string& service);

}  // namespace Nelvor::Sync
