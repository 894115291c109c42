// pkg/slashpath/slashpath.h: "/"-separated path texts as pure functions.
//
// A backslash is an ordinary character here, so a Windows folder joined with "/"-separated
// parts keeps its own backslashes ("C:\hx\async" + "installers" gives
// "C:\hx\async/installers").
//
// All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hx::slashpath {

// Lexical clean: repeated "/" collapse, "." elements go, ".." elements remove the element before
// them (at the root they vanish; in a relative path with nothing left to remove they stay), no
// trailing "/" except for the root itself. The empty path gives ".".
std::string Clean(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result. No parts, or only empty ones, give "".
std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace hx::slashpath
