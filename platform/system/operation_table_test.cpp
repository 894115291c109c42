// The user manager's operations by name: which are registered, where, and which skip the gate.
#include "platform/system/operation_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace Nelvor::System {
namespace {

bool isRegistered(std::string_view name) {
  return std::find(kRegisteredOperations.begin(), kRegisteredOperations.end(), name) !=
         kRegisteredOperations.end();
}

bool isOpen(std::string_view name) {
  return std::find(kOpenOperations.begin(), kOpenOperations.end(), name) != kOpenOperations.end();
}

TEST(OperationTableTest, EachNameOnceAndEveryOpenNameRegistered) {
  EXPECT_EQ(kRegisteredOperations.size(), 144u);
  EXPECT_EQ(kOpenOperations.size(), 56u);
  EXPECT_EQ(std::set(kRegisteredOperations.begin(), kRegisteredOperations.end()).size(), 144u);
  EXPECT_EQ(std::set(kOpenOperations.begin(), kOpenOperations.end()).size(), 56u);
  for (std::string_view name : kOpenOperations) EXPECT_TRUE(isRegistered(name)) << name;
  // The open set is filled in an order of its own, not the registration order.
  EXPECT_EQ(kOpenOperations.front(), "BOOT_EVENT_NOTIFICATION");
  EXPECT_EQ(kOpenOperations[3], "beginprofilecreation");
  EXPECT_EQ(kOpenOperations.back(), "getauthurl");
}

// The operations with handlers of the user manager's own: registration position (from 1), name,
// and whether the gate lets them through unchecked.
struct CoreOperation {
  std::size_t position;
  std::string_view name;
  bool open;
};
constexpr CoreOperation kCoreOperations[] = {
    {1, "BOOT_EVENT_NOTIFICATION", true},
    {2, "NetworkSendFailed", true},
    {3, "TIMER", true},
    {4, "PLUG_DISKFULL", true},
    {5, "USERDATADIRUNAVAILABLE", false},
    {6, "OPENIDLOGIN", true},
    {7, "gettos", true},
    {8, "getack", false},
    {9, "getprivacy", false},
    {10, "getcontributions", false},
    {11, "getprofilelist", true},
    {12, "beginprofilecreation", true},
    {13, "checkid", true},
    {14, "createprofile", true},
    {15, "authenticateprofile", true},
    {16, "deleteprofile", true},
    {17, "deletecurrentprofile", true},
    {18, "resetprofile", true},
    {19, "recoverprofile", true},
    {20, "getauthenticationinfo", true},
    {21, "loginprofile", true},
    {22, "logoutprofile", false},
    {23, "locksession", false},
    {24, "addnewgroup", false},
    {25, "updatepassword", false},
    {26, "getactivity", false},
    {27, "getactivitybylevel", false},
    {28, "deleteallactivity", false},
    {29, "deleteactivity", false},
    {30, "getprofileimage", true},
    {46, "getprofilesettings", false},
    {47, "setprofilesettings", false},
    {48, "getgeneralsettings", false},
    {49, "getsystemsettings", false},
    {50, "setsystemsettings", false},
    {51, "getuitranslations", true},
    {52, "changelanguage", true},
    {53, "getlanguagelist", true},
    {54, "getsystemstatus", true},
    {56, "enablenetwork", false},
    {57, "disablenetwork", false},
    {60, "setconfigitem", false},
    {61, "getconfigitem", false},
    {62, "addipauthrecord", false},
    {63, "getipauthlist", false},
    {64, "deleteipauthrecord", false},
    {66, "sethttpaccess", false},
    {67, "ipaccessallowall", false},
    {68, "getapprootsize", false},
    {69, "startapprootbackup", false},
    {70, "getapprootbackupstatus", false},
    {73, "CANCELSYNC", false},
    {74, "getremoteadmin", false},
    {75, "setremoteadmin", false},
    {76, "setsslaccess", false},
    {77, "getsslaccess", false},
    {78, "setloglevel", false},
    {79, "getloglevel", false},
    {80, "getwanlanredirect", false},
    {81, "setwanlanredirect", false},
    {82, "getnetworkinterface", false},
    {83, "setnetworkinterface", false},
    {84, "enablerelay", false},
    {85, "disablerelay", false},
    {86, "getrelaystatus", false},
    {87, "clearrelayip", false},
    {88, "setrelayip", false},
    {89, "getguestuserlist", true},
    {90, "addguestuser", true},
    {91, "updateguestuser", true},
    {92, "removeguestuser", true},
    {93, "loginguest", true},
    {94, "logoutguest", true},
    {95, "gueststatus", true},
    {96, "getguestimage", true},
    {97, "resetpassword", true},
    {102, "getauthurl", true},
    {128, "recovernewaccount", true},
    {129, "getinternalprofileinfo", true},
    {132, "getlogfile", false},
    {133, "startjob", false},
    {134, "stopjob", false},
    {135, "jobstatus", false},
    {136, "JOBCOMPLETE", false},
    {138, "loginwithoemtoken", true},
    {139, "getnetworkinterfacelist", false},
    {143, "resetstats", false},
    {144, "setmmbackup", false},
};

// The file and application operations, whose handlers come with those operations, in
// registration order.
constexpr std::string_view kFileAndApplicationOperations[] = {
    "getnelvornewsupdate",
    "getrssfeed",
    "checkupdate",
    "startupdate",
    "getpluginlist",
    "startpluginupdate",
    "startallpluginupdate",
    "startallpluginupdatestatus",
    "getnewpluginlist",
    "installnewplugin",
    "suspendplugin",
    "getpluginicon",
    "resumeplugin",
    "resumeallplugins",
    "deleteplugin",
    "getpluginlaunchlist",
    "getdirectorylist",
    "getfilelist",
    "launchexplorer",
    "downloadfile",
    "installzip",
    "getfsthumbimage",
    "getfsslideimage",
    "rotatefsimage",
    "splitfilepaths",
    "addpathfilter",
    "removepathfilter",
    "getpathfilter",
    "addfavoritelist",
    "removefavoritelist",
    "updatefavoritelist",
    "getallfavoritelists",
    "getfavoritesinlist",
    "getfavoritesinnamedlist",
    "clearfavoritesinnamedlist",
    "setfavorite",
    "unsetfavorite",
    "updatefavoriteorder",
    "getfolder.jpg",
    "getfilepositioninlist",
    "startzip",
    "zipstatus",
    "downloadaszip",
    "SEND_FILE_COMPLETE",
    "abandonzip",
    "addroot",
    "removeroot",
    "listroots",
    "enableroots",
    "getcapabilities",
    "getcustomizationdata",
    "getcustomimage",
    "getmetadatainfo",
    "getvideocaps",
    "replacefavoritelist",
    "getshorturllist",
};

TEST(OperationTableTest, CoreOperationsSitAtTheirPositionsBehindOrBeforeTheGate) {
  ASSERT_EQ(std::size(kCoreOperations), 88u);
  for (const auto& op : kCoreOperations) {
    ASSERT_LE(op.position, kRegisteredOperations.size());
    EXPECT_EQ(kRegisteredOperations[op.position - 1], op.name) << "position " << op.position;
    EXPECT_EQ(isOpen(op.name), op.open) << op.name;
  }
}

TEST(OperationTableTest, FileAndApplicationOperationsFillTheRestInOrder) {
  ASSERT_EQ(std::size(kFileAndApplicationOperations), 56u);
  std::vector<std::string_view> rest;
  for (std::string_view name : kRegisteredOperations) {
    bool core = std::any_of(std::begin(kCoreOperations), std::end(kCoreOperations),
                            [&](const CoreOperation& op) { return op.name == name; });
    if (!core) rest.push_back(name);
  }
  EXPECT_EQ(rest, std::vector<std::string_view>(std::begin(kFileAndApplicationOperations),
                                                std::end(kFileAndApplicationOperations)));
  // 35 of the open operations are core ones, the other 21 file and application ones.
  EXPECT_EQ(std::count_if(rest.begin(), rest.end(), isOpen), 21);
}

TEST(OperationTableTest, NamesMatchExactly) {
  const struct {
    std::string_view name;
    bool registered;
    bool open;
  } kCases[] = {
      {"getsystemstatus", true, true},
      {"GetSystemStatus", false, false},
      {"getfilelist", true, true},
      {"getfilelist ", false, false},
      {"getfolder.jpg", true, true},
      {"getfolderjpg", false, false},
      {"CANCELSYNC", true, false},
      {"cancelsync", false, false},
      {"USERDATADIRUNAVAILABLE", true, false},
      {"loginwithoemtoken", true, true},
      {"JOBCOMPLETE", true, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isRegistered(c.name), c.registered) << "'" << c.name << "'";
    EXPECT_EQ(isOpen(c.name), c.open) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace Nelvor::System
