// connector/rmc_constants.h: remote-management texts of the API client.
//
// The connector moves remote-management command records without reading them (it reads only
// `rid`); these names and codes are for the client programs that act on the commands.
#pragma once

namespace Harbex {

// Fields of an `rmc_command` record.
inline constexpr char kRmcRecordId[] = "rid";
inline constexpr char kRmcRemoteCommandId[] = "remote_command_id";
inline constexpr char kRmcPayload[] = "payload";
inline constexpr char kRmcLevel[] = "rmclevel";

// Command codes.
inline constexpr char kRmcCommand10000[] = "10000";
inline constexpr char kRmcCommand10001[] = "10001";
inline constexpr char kRmcCommand10002[] = "10002";
inline constexpr char kRmcCommand10008[] = "10008";
inline constexpr char kRmcCommand10012[] = "10012";
inline constexpr char kRmcCommand10013[] = "10013";

// What a poll reports while the client has set no status of its own.
inline constexpr char kRmcDefaultStatus[] = "0";
inline constexpr char kRmcDefaultStatusMessage[] = "No Issues Found";

}  // namespace Harbex
