// orchestrator/fuzz/fuzz_inputs.h: feeds untrusted bytes to the orchestrator's readers of outside
// input. Each returns normally for every input: a refused input is an error value, never a
// crash, a hang or an unbounded allocation; a broken property ends the process. Shared by the
// fuzz targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::orchestrator::fuzz {

// The reply stream of a PHP worker as its TCP manager reads it (verdict and readiness lines),
// written over a real connection in pieces whose sizes are drawn from the input, while the
// manager handles up to four messages. Every handling ends with a verdict or with the error of a
// worker that went away (the stream ends after the input), and the manager's threads end.
void WorkerReplies(const std::uint8_t* data, std::size_t size);
// An AMQP message in its encoded form (every section), read as a consumer reads a delivery and
// turned into the frame a worker gets: the frame's length is right and its JSON names the
// message's fields; "x-not-before" reads as a number only for the four integer types.
void AmqpMessage(const std::uint8_t* data, std::size_t size);
// A configuration file: every key it holds read in every value form.
void ConfigFile(const std::uint8_t* data, std::size_t size);

// A raw HTTP request (request line, headers, body) sent in pieces drawn from the input to the
// management server with basic authentication ("admin", "s3cret") and every plug-in: the
// orchestration routes over an engine with one supervisor (group "jobs"), the messaging routes
// over queues of three messages in memory (tenant "down" has no broker), the telemetry and the
// dashboard. Every request is answered with a status line, or the connection is closed.
void ManagementRequests(const std::uint8_t* data, std::size_t size);
// A reply body of the broker's management API: an even first byte makes the rest the list of
// virtual hosts, an odd one a queue's description. A list that reads holds one tenant per entry
// at most; a description that reads names the virtual host and queue it was asked for.
void BrokerReplies(const std::uint8_t* data, std::size_t size);
// A message as the scheduler file keeps it: one that reads writes back to a text that reads to
// the same message (for texts JSON carries unchanged).
void ScheduledMessageRecord(const std::uint8_t* data, std::size_t size);

}  // namespace hx::orchestrator::fuzz
