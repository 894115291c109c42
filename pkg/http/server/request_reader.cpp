#include "pkg/http/server/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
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
    std::size_t len = scan_ - 1 - line_start_;
    if (len > 0 && pending_[scan_ - 2] == '\r') --len;
    line_start_ = scan_;
    if (len == 0) {
      if (lines_ == 0) {  // empty lines before a request line are passed over
        head_begin_ = scan_;
        continue;
      }
      return State::kDone;  // the head's end
    }
    if (++lines_ > limits_.max_fields + 1) return Fail(431);
  }
  return State::kNeedMore;
}

RequestReader::State RequestReader::Step() {
  auto& parser = parser_->p;
  if (!head_done_) {
    if (ScanHead() != State::kDone) return state_;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits_.max_head));
    parser->body_limit(limits_.max_body);
    parser->eager(true);
    boost::beast::error_code ec;
    const std::size_t head = scan_ - head_begin_;
    const std::size_t used =
        parser->put(boost::asio::buffer(pending_.data() + head_begin_, head), ec);
    if (ec == beast_http::error::body_limit) return Fail(413);
    if (ec || used != head || !parser->is_header_done()) return Fail(400);
    pending_.erase(0, scan_);
    head_done_ = true;
    auto expect = parser->get().find(boost::beast::http::field::expect);
    if (!parser->is_done() && expect != parser->get().end()) {
      const std::string_view value(expect->value().data(), expect->value().size());
      std::string lower(value);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "100-continue") continue_ = true;
    }
  }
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

Request RequestReader::TakeRequest() {
  Request req;
  auto msg = parser_->p->release();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  const std::string_view target = req.target;
  const std::size_t q = target.find('?');
  req.path = DecodeUrl(target.substr(0, q), false);
  if (q != std::string_view::npos) req.params = ParseQuery(target.substr(q + 1));
  return req;
}

RequestReader::State RequestReader::Next() {
  if (state_ == State::kFailed) return state_;
  parser_->p.reset();
  scan_ = line_start_ = head_begin_ = lines_ = 0;
  head_done_ = continue_ = keep_alive_ = false;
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
