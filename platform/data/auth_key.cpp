/*
 * Builds the key that says with what authority a message was sent, and converts its three enums to
 * and from text. The six conversions share two table scans, so each table serves both directions.
 * Input that matches no entry ends at the value-0 member, the least trusted one, not in an error.
 */
#include "platform/data/auth_key.h"

#include <utility>

#include "platform/data/exceptions.h"

namespace Nelvor::Data {

namespace {
// A number outside the table falls through to the last entry: role 42 reads "AUTH_ROLE_ANONYMOUS".
template <typename E, std::size_t N>
std::string nameOf(E value, const std::pair<E, const char*> (&table)[N]) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return table[N - 1].second;  // the value-0 entry closes each table
}
// The match is exact and case-sensitive. Unknown text gives 0, as the name of the 0 entry does, so
// callers cannot tell the two apart.
template <typename E, std::size_t N>
E valueOf(const std::string& text, const std::pair<E, const char*> (&table)[N]) {
  for (const auto& [v, name] : table) {
    if (text == name) return v;
  }
  return static_cast<E>(0);
}

// New entries go above the last one, because nameOf takes its fallback from there.
const std::pair<AuthKey::AuthSource, const char*> kSources[] = {
    {AuthKey::AUTH_SOURCE_INTERNAL, "AUTH_SOURCE_INTERNAL"},
    {AuthKey::AUTH_SOURCE_UI, "AUTH_SOURCE_UI"},
    {AuthKey::AUTH_SOURCE_NETWORK, "AUTH_SOURCE_NETWORK"},
    {AuthKey::AUTH_SOURCE_UNKNOWN, "AUTH_SOURCE_UNKNOWN"},
};
const std::pair<AuthKey::AuthRole, const char*> kRoles[] = {
    {AuthKey::AUTH_ROLE_OWNER, "AUTH_ROLE_OWNER"},
    {AuthKey::AUTH_ROLE_GROUP_ADMIN, "AUTH_ROLE_GROUP_ADMIN"},
    {AuthKey::AUTH_ROLE_GROUP, "AUTH_ROLE_GROUP"},
    {AuthKey::AUTH_ROLE_GUEST, "AUTH_ROLE_GUEST"},
    {AuthKey::AUTH_ROLE_ANONYMOUS, "AUTH_ROLE_ANONYMOUS"},
};
const std::pair<AuthKey::AuthLocation, const char*> kLocations[] = {
    {AuthKey::AUTH_LOCATION_LOCAL, "AUTH_LOCATION_LOCAL"},
    {AuthKey::AUTH_LOCATION_TRUSTED, "AUTH_LOCATION_TRUSTED"},
    {AuthKey::AUTH_LOCATION_REMOTE, "AUTH_LOCATION_REMOTE"},
};
}  // namespace

AuthKey::AuthKey() = default;

AuthKey::AuthKey(AuthSource source, AuthRole role, AuthLocation location,
                 const std::string& context)
    : source_(source), role_(role), location_(location), valid_(true), context_(context) {
  // An owner, guest or anonymous key may have an empty context. The throw ends construction, so no
  // key exists although valid_ was already set.
  if ((role == AUTH_ROLE_GROUP || role == AUTH_ROLE_GROUP_ADMIN) && context.empty()) {
    throw AuthKeyException("Missing AuthContext in AuthKey");
  }
}

std::string AuthKey::authSourceAsString(AuthSource source) { return nameOf(source, kSources); }
std::string AuthKey::authRoleAsString(AuthRole role) { return nameOf(role, kRoles); }
std::string AuthKey::authLocationAsString(AuthLocation location) {
  return nameOf(location, kLocations);
}
AuthKey::AuthSource AuthKey::authSourceFromString(const std::string& text) {
  return valueOf(text, kSources);
}
AuthKey::AuthRole AuthKey::authRoleFromString(const std::string& text) {
  return valueOf(text, kRoles);
}
AuthKey::AuthLocation AuthKey::authLocationFromString(const std::string& text) {
  return valueOf(text, kLocations);
}

// Owner is not a group role, so the empty context passes the constructor's check.
AuthKey AuthKey::internal() {
  return AuthKey(AUTH_SOURCE_INTERNAL, AUTH_ROLE_OWNER, AUTH_LOCATION_LOCAL, "");
}

}  // namespace Nelvor::Data
