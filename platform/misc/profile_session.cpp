/*
 * Holds the process's one session pointer in an atomic and answers the managers' questions through
 * it, treating a null pointer as logged out.
 */
#include "platform/misc/profile_session.h"

#include <atomic>

namespace Nelvor::Misc {

namespace {
std::atomic<ProfileSession*> g_session{nullptr};
}  // namespace

void registerProfileSession(ProfileSession* session) { g_session.store(session); }

ProfileSession* activeProfileSession() { return g_session.load(); }

bool isProfileLoggedIn() {
  // Loaded once, so the null test and the call use the same pointer.
  ProfileSession* session = activeProfileSession();
  return session && session->isProfileLoggedIn();
}

ConfigDb* activeConfigDb() {
  ProfileSession* session = activeProfileSession();
  return session ? session->getConfigDB() : nullptr;
}

}  // namespace Nelvor::Misc
