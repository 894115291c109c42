// pkg/http/server/router.h: the routes a server's plug-ins add, kept until the server starts.
// `Handler` is the program's own handler type; a group shares the list and adds its prefix to
// the paths given to it:
//
//   using Router = hx::http::Router<Handler>;
//   Router api = router.Group("/api/v1");
//   api.Get("/:tenant/info", handler);           // "GET /api/v1/:tenant/info"
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::http {

template <class Handler>
class Router {
 public:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  Router() : routes_(std::make_shared<std::vector<Route>>()) {}
  void Add(const std::string& method, const std::string& path, Handler handler) {
    routes_->push_back({method, prefix_ + path, std::move(handler)});
  }
  void Get(const std::string& path, Handler handler) { Add("GET", path, std::move(handler)); }
  void Post(const std::string& path, Handler handler) { Add("POST", path, std::move(handler)); }
  void Patch(const std::string& path, Handler handler) { Add("PATCH", path, std::move(handler)); }
  // A router whose paths start with `prefix` (for example "/metrics" with the route "/").
  Router Group(const std::string& prefix) const { return Router(routes_, prefix_ + prefix); }
  // Every route added through this router or any of its groups, in order.
  const std::vector<Route>& Routes() const { return *routes_; }

 private:
  Router(std::shared_ptr<std::vector<Route>> routes, std::string prefix)
      : routes_(std::move(routes)), prefix_(std::move(prefix)) {}
  std::shared_ptr<std::vector<Route>> routes_;
  std::string prefix_;
};

// Adds its routes to a server when the server starts; an error stops the start.
template <class Router>
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual hx::Status Register(Router& router) = 0;
};

}  // namespace hx::http
