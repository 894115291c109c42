#include "pkg/http/server/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <limits>
#include <optional>

namespace hx::http {

namespace beast_http = boost::beast::http;

struct RequestReader::Parser {
  std::optional<beast_http::request_parser<beast_http::string_body>> p;
};

RequestReader::RequestReader(ReaderLimits limits)
    : limits_(limits), parser_(std::make_unique<Parser>()) {}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::Fail(int status) {
  fail_status_ = status;
  keep_alive_ = false;
  pending_.clear();
  pending_.shrink_to_fit();
  return state_ = State::kFailed;
}

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) return state_;
  if (!bytes.empty()) started_ = true;
  pending_.append(bytes);
  return Step();
}

bool RequestReader::TakeContinue() { return std::exchange(continue_, false); }

// Finds the end of the head in what has come, holding each line, the count of lines and the
// whole head to their limits as it goes; only a complete head goes to the parser.
RequestReader::State RequestReader::ScanHead() {
  while (scan_ < pending_.size()) {
    const char c = pending_[scan_++];
    if (scan_ > limits_.max_head) return Fail(431);
    if (c != '\n') {
      // The line's CR is not part of its length.
      if (scan_ - line_start_ > limits_.max_line + 1) return Fail(lines_ == 0 ? 414 : 431);
      continue;
    }
    const std::size_t begin = line_start_;
    std::size_t len = scan_ - 1 - begin;
    if (len > 0 && pending_[scan_ - 2] == '\r') --len;
    line_start_ = scan_;
    if (len == 0) {
      if (lines_ == 0) {  // empty lines before a request line are passed over
        head_begin_ = scan_;
        continue;
      }
      return State::kDone;  // the head's end
    }
    // An obsolete folded line (one that continues the line before) is refused, not unfolded.
    if (lines_ > 0 && (pending_[begin] == ' ' || pending_[begin] == '\t')) return Fail(400);
    if (++lines_ > limits_.max_fields + 1) return Fail(431);
  }
  return State::kNeedMore;
}

namespace {

bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The request as its head says it, without the body.
template <class Fields>
Request FromHead(const beast_http::header<true, Fields>& head) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : head) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  const std::string_view target = req.target;
  const std::size_t q = target.find('?');
  req.path = DecodeUrl(target.substr(0, q), false);
  if (q != std::string_view::npos) req.params = ParseQuery(target.substr(q + 1));
  return req;
}

}  // namespace

// The status a head whose framing HTTP/1.1 does not allow is answered with; 0 when it is sound.
int RequestReader::CheckFraming() const {
  const auto& head = parser_->p->get();
  // Transfer codings, over every Transfer-Encoding field in order: the last must be chunked,
  // and no other is known here (a body still coded would reach the handler as it came).
  std::size_t codings = 0, chunked = 0;
  bool last_chunked = false, listed = false;
  for (auto [it, end] = head.equal_range(beast_http::field::transfer_encoding); it != end; ++it) {
    listed = true;
    const std::string_view value(it->value().data(), it->value().size());
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view token = value.substr(at, comma - at);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) {
        ++codings;
        last_chunked = SameToken(token, "chunked");
        if (last_chunked) ++chunked;
      }
      at = comma + 1;
    }
  }
  if (listed) {
    if (!last_chunked || chunked > 1) return 400;
    if (codings > 1) return 501;
  }
  if (head.version() >= 11 && head.count(beast_http::field::host) != 1) return 400;
  return 0;
}

RequestReader::State RequestReader::Step() {
  auto& parser = parser_->p;
  if (!head_done_) {
    if (ScanHead() != State::kDone) return state_;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits_.max_head));
    // The body's bound holds from Resume on: a head is admitted (or refused) whatever it
    // declares.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->eager(true);
    boost::beast::error_code ec;
    const std::size_t head = scan_ - head_begin_;
    const std::size_t used =
        parser->put(boost::asio::buffer(pending_.data() + head_begin_, head), ec);
    if (ec || used != head || !parser->is_header_done()) return Fail(400);
    http10_ = parser->get().version() == 10;
    if (const int status = CheckFraming(); status != 0) return Fail(status);
    pending_.erase(0, scan_);
    head_done_ = true;
    auto expect = parser->get().find(boost::beast::http::field::expect);
    if (!parser->is_done() && expect != parser->get().end()) {
      const std::string_view value(expect->value().data(), expect->value().size());
      if (SameToken(value, "100-continue")) continue_ = true;
    }
    if (!parser->is_done()) return state_ = State::kHead;
  }
  return Body();
}

RequestReader::State RequestReader::Resume() {
  if (state_ != State::kHead) return state_;
  state_ = State::kNeedMore;
  const auto declared = DeclaredBody();
  if (declared && *declared > limits_.max_body) return Fail(413);
  parser_->p->body_limit(limits_.max_body);
  return Body();
}

Request RequestReader::Head() const { return FromHead(parser_->p->get()); }

std::optional<std::uint64_t> RequestReader::DeclaredBody() const {
  if (!parser_->p || !parser_->p->is_header_done() || parser_->p->chunked()) return std::nullopt;
  const auto length = parser_->p->content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::size_t RequestReader::BodyBytes() const {
  return parser_->p ? parser_->p->get().body().size() : 0;
}

RequestReader::State RequestReader::Body() {
  auto& parser = parser_->p;
  std::size_t offset = 0;
  while (!parser->is_done() && offset < pending_.size()) {
    boost::beast::error_code ec;
    const std::size_t used =
        parser->put(boost::asio::buffer(pending_.data() + offset, pending_.size() - offset), ec);
    offset += used;
    if (ec == beast_http::error::need_more) break;
    if (ec == beast_http::error::body_limit) return Fail(413);
    if (ec) return Fail(400);
    if (used == 0) break;
  }
  pending_.erase(0, offset);
  if (!parser->is_done()) {
    // What waits for more is part of a chunk's size line or trailer: bounded as a head is.
    if (pending_.size() > limits_.max_head) return Fail(400);
    return State::kNeedMore;
  }
  keep_alive_ = parser->keep_alive();
  return state_ = State::kDone;
}

std::string RequestReader::TakeBody() { return std::move(parser_->p->get().body()); }

Request RequestReader::TakeRequest() {
  auto msg = parser_->p->release();
  Request req = FromHead(msg.base());
  req.body = std::move(msg.body());
  return req;
}

RequestReader::State RequestReader::Next() {
  if (state_ == State::kFailed) return state_;
  parser_->p.reset();
  scan_ = line_start_ = head_begin_ = lines_ = 0;
  head_done_ = continue_ = keep_alive_ = http10_ = false;
  started_ = !pending_.empty();
  state_ = State::kNeedMore;
  if (pending_.empty()) {
    // A request that was large leaves no large buffer behind on an idle connection.
    if (pending_.capacity() > (64 << 10)) std::string().swap(pending_);
    return state_;
  }
  return Step();
}

}  // namespace hx::http
