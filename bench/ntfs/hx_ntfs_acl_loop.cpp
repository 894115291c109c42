// hx_ntfs_acl_loop mktree <dir> <count> <list>: makes <count> files in <dir> (100 a folder), each
// with ACL entries for accounts every Debian system has, and writes their paths to <list>.
//
// hx_ntfs_acl_loop <threads> <list> <users>: the bare rights loop that bench/ntfs_check.sh
// compares hxntfs's /checkmulti with. For every (user, path) pair, on <threads> threads: look the
// account up (getpwnam_r, getgrouplist), stat the path, read its ACL through libacl and evaluate
// it for the account. Prints pairs per second.
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ntfs/lines.h"

namespace {

unsigned Perms(acl_entry_t e) {
  acl_permset_t set = nullptr;
  acl_get_permset(e, &set);
  return (acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) |
         (acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// The rwx bits `user` with `groups` gets on `path`; 8 when something failed.
unsigned Evaluate(const std::string& path, uid_t user, const std::vector<gid_t>& groups) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 8;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return 8;
  if (st.st_uid == user) {
    acl_free(acl);
    return (st.st_mode >> 6) & 7;
  }
  const auto member = [&](gid_t g) {
    return std::find(groups.begin(), groups.end(), g) != groups.end();
  };
  unsigned named = 0, grp = 0, mask = 7, other = 0;
  bool named_match = false, group_match = false;
  acl_entry_t e = nullptr;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag == ACL_USER) {
      auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
      if (*q == user) named_match = true, named = Perms(e);
      acl_free(q);
    } else if (tag == ACL_GROUP) {
      auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
      if (member(*q)) group_match = true, grp |= Perms(e);
      acl_free(q);
    } else if (tag == ACL_GROUP_OBJ) {
      if (member(st.st_gid)) group_match = true, grp |= Perms(e);
    } else if (tag == ACL_MASK) {
      mask = Perms(e);
    } else if (tag == ACL_OTHER) {
      other = Perms(e);
    }
  }
  acl_free(acl);
  return named_match ? named & mask : group_match ? grp & mask : other;
}

int MakeTree(const std::string& dir, int count, const char* list) {
  static const char* kAcls[] = {
      "u::rw-,u:daemon:rw-,g::r--,g:nogroup:r--,m::rw-,o::---",
      "u::rwx,u:bin:r-x,u:sys:rw-,g::---,g:daemon:rwx,m::rwx,o::r--",
      "u::rw-,u:nobody:r--,g::r--,m::r--,o::---",
      "u::rwx,u:www-data:rwx,u:backup:r--,g::r-x,g:nogroup:--x,m::r-x,o::--x",
  };
  std::ofstream out(list);
  for (int i = 0; i < count; ++i) {
    const std::string folder = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/f" + std::to_string(i) + ".txt";
    std::ofstream(path) << i;
    acl_t acl = acl_from_text(kAcls[i % 4]);
    const int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (rc != 0) {
      std::perror(("set ACL of " + path).c_str());
      return 1;
    }
    out << path << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "mktree") {
    return MakeTree(argv[2], std::atoi(argv[3]), argv[4]);
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: hx_ntfs_acl_loop <threads> <list> <users>\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const std::vector<std::string> paths = ReadLines(argv[2]);
  const std::vector<std::string> users = ReadLines(argv[3]);
  const std::size_t total = paths.size() * users.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> granted{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buffer(16384);
      for (std::size_t i; (i = next.fetch_add(1)) < total;) {
        const std::string& user = users[i / paths.size()];
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
          continue;
        }
        int count = 64;
        std::vector<gid_t> groups(count);
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
        groups.resize(static_cast<std::size_t>(count));
        if (Evaluate(paths[i % paths.size()], pw.pw_uid, groups) != 0) ++granted;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("acl loop: %zu paths in %.3f s: %.0f paths/s (%zu with rights); %.0f us CPU a path\n",
              total, seconds, static_cast<double>(total) / seconds, granted.load(),
              cpu * 1e6 / static_cast<double>(total));
  return 0;
}
