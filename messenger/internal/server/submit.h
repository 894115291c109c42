// messenger/internal/server/submit.h: how the servers hand their background work to the pool.
#pragma once

#include <functional>

#include "pkg/errors/error.h"

namespace hx::messenger::server {

// Hands a job to the worker pool; may block while the pool's queue is full.
using Submit = std::function<hx::Status(std::function<void()>)>;

}  // namespace hx::messenger::server
