#include "orchestrator/messaging/rabbitmq/connection.h"

#include <proton/annotation_key.hpp>
#include <proton/binary.hpp>
#include <proton/codec/encoder.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/reconnect_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/ssl.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <random>
#include <mutex>
#include <thread>
#include <vector>

#include "orchestrator/logger/logger.h"
#include "orchestrator/tenants/http_client.h"
#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::rabbitmq {
namespace {

// One answer that a caller waits for.
template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  hx::Result<T> result = hx::Fail(hx::kInternal, "no answer");

  void Finish(hx::Result<T> r) {
    std::lock_guard lock(mu);
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
  hx::Result<T> Wait(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    bool ok = cv.wait_for(lock, stop, limit, [&] { return done; });
    if (ok) return result;
    if (stop.stop_requested()) return hx::Fail(hx::kCanceled, "operation canceled");
    return hx::Fail(hx::kTimeout, "no answer from the AMQP connection");
  }
};

constexpr std::chrono::hours kNoLimit{24 * 365};

struct SendItem {
  proton::message message;
  std::shared_ptr<Waiter<Outcome>> waiter;
  std::string* reject_text = nullptr;
};

struct LinkState {
  std::string name;
  std::string address;
  bool is_receiver = false;
  int credit = 0;
  std::shared_ptr<Waiter<bool>> open_waiter = std::make_shared<Waiter<bool>>();
  // Loop thread only.
  proton::session session;
  proton::receiver receiver;
  proton::sender sender;
  std::map<std::uint64_t, proton::delivery> deliveries;
  // Credit of settled (or turned back) deliveries not yet given back to the broker: it goes
  // back once the broker has used all the credit it was given (see GiveCredit).
  int pending_credit = 0;
  std::deque<SendItem> queued;
  std::vector<std::pair<proton::tracker, SendItem>> in_flight;
  bool failed = false;
  bool attached = false;       // on the current connection
  bool attached_once = false;  // a link that fails before this was refused by the broker
  // Any thread.
  Chan<IncomingMessage> incoming{1 << 16};
  std::mutex error_mu;
  std::string error;
  // Settlements asked for and not yet applied, applied by the loop in one pass (a pass is posted
  // when the first one arrives). Deliveries tagged below `first_live_tag` came over a connection
  // that was lost, or the link failed: the broker gives them again, and they can no longer be
  // settled.
  std::mutex settle_mu;
  std::vector<std::pair<std::uint64_t, Settlement>> settle_queue;  // guarded by settle_mu
  std::uint64_t first_live_tag = 0;                                // guarded by settle_mu
};

// A request/reply link pair (see connection.h).
struct PairState {
  std::string name;
  std::string address;
  std::shared_ptr<Waiter<bool>> open_waiter = std::make_shared<Waiter<bool>>();
  // Loop thread only.
  proton::session session;
  proton::sender sender;
  proton::receiver receiver;
  bool sender_open = false;
  bool receiver_open = false;
  bool failed = false;
  bool attached = false;       // both links, on the current connection
  bool attached_once = false;
  std::deque<proton::message> queued;
  std::map<std::string, std::shared_ptr<Waiter<proton::message>>> pending;  // by message-id
  // Any thread.
  std::mutex error_mu;
  std::string error;
};

constexpr int kPairCredit = 16;

class ProtonConnection;

class Loop : public proton::messaging_handler {
 public:
  Loop(std::string vhost, ReconnectPolicy policy)
      : vhost_(std::move(vhost)), policy_(policy), jitter_(std::random_device{}()) {}

  // Before the container runs: where to connect, how, and the queue of work for the loop.
  void Configure(proton::container* container, std::string url, proton::connection_options co) {
    container_ = container;
    url_ = std::move(url);
    options_ = std::move(co);
    std::lock_guard lock(mu_);
    wq_ = std::make_unique<proton::work_queue>(*container);
  }

  // Queues `fn` for the loop thread; false once the connection is gone. The work runs outside
  // the connection's own events, so the connection is woken afterwards to send what it did.
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (wq_ == nullptr || finished_) return false;
    return wq_->add([this, fn = std::move(fn)] {
      fn();
      if (conn_) conn_.wake();
    });
  }

  // Lets go of a link's state, which holds AMQP objects of the loop: they may only be released
  // on the loop thread, or once it has stopped (the graveyard, emptied after the join).
  void Release(std::shared_ptr<void> state) {
    if (!state) return;
    std::lock_guard lock(mu_);
    if (wq_ != nullptr && !finished_) {
      auto holder = std::make_shared<std::shared_ptr<void>>(std::move(state));
      if (wq_->add([holder] { holder->reset(); })) return;
      state = std::move(*holder);
    }
    graveyard_.push_back(std::move(state));
  }
  void EmptyGraveyard() {
    std::vector<std::shared_ptr<void>> dead;
    std::lock_guard lock(mu_);
    dead.swap(graveyard_);
    wq_.reset();
  }

  // Loop thread: the first connect. A bad address ends the connection at once.
  void Connect() {
    try {
      conn_ = container_->connect(url_, options_);
    } catch (const std::exception&) {
      // The text of a bad address may hold the user information: keep it out.
      opened_->Finish(hx::Fail(hx::kInvalidArgument, "invalid AMQP address"));
      Terminate("invalid AMQP address");
    }
  }

  void on_connection_open(proton::connection& c) override {
    if (!(c == conn_)) {  // a late answer to an attempt that was given up
      c.close();
      return;
    }
    conn_open_ = true;
    if (opened_once_) {
      for (auto& link : links_)
        if (!link->failed) Attach(link);
      for (auto& pair : pairs_)
        if (!pair->failed) AttachPair(pair);
      MaybeRecovered();
      return;
    }
    opened_once_ = true;
    for (const auto& [k, v] : c.properties()) {
      if (k == proton::symbol("version") && v.type() == proton::STRING)
        generation_ = GenerationFromVersion(proton::get<std::string>(v));
      if (k == proton::symbol("version") && v.type() == proton::SYMBOL)
        generation_ = GenerationFromVersion(proton::get<proton::symbol>(v));
    }
    opened_->Finish(true);
  }

  void on_transport_error(proton::transport& t) override { Lost(t.connection(), t.error().what()); }
  void on_transport_close(proton::transport& t) override { Lost(t.connection(), "connection closed"); }
  void on_connection_error(proton::connection& c) override { Lost(c, c.error().what()); }
  void on_connection_close(proton::connection& c) override {
    Lost(c, "connection closed by the broker");
  }

  // The broker ending a session or detaching a link, with or without an error, refuses a link
  // that was never attached; for one that was, it takes the whole connection down with it (the
  // broker ends every session of a connection it is closing, and may leave the socket open).
  void on_session_error(proton::session& s) override { SessionEnded(s, s.error().what()); }
  void on_session_close(proton::session& s) override {
    SessionEnded(s, "session ended by the broker");
  }
  void on_receiver_error(proton::receiver& r) override {
    LinkEnded(r.connection(), r.name(), r.error().what());
  }
  void on_sender_error(proton::sender& s) override {
    LinkEnded(s.connection(), s.name(), s.error().what());
  }
  void on_receiver_close(proton::receiver& r) override {
    LinkEnded(r.connection(), r.name(), "link detached by the broker");
  }
  void on_sender_close(proton::sender& s) override {
    LinkEnded(s.connection(), s.name(), "link detached by the broker");
  }
  void on_error(const proton::error_condition& e) override { Terminate(e.what()); }

  void on_receiver_open(proton::receiver& r) override {
    if (!(r.connection() == conn_)) return;
    if (auto pair = FindPair(r.name())) {
      pair->receiver_open = true;
      PairOpened(pair);
      return;
    }
    auto link = Find(r.name());
    if (!link || link->failed) return;
    r.add_credit(link->credit);
    link->attached = link->attached_once = established_ = true;
    link->open_waiter->Finish(true);
    MaybeRecovered();
  }
  void on_sender_open(proton::sender& s) override {
    if (!(s.connection() == conn_)) return;
    if (auto pair = FindPair(s.name())) {
      pair->sender_open = true;
      PairOpened(pair);
      return;
    }
    auto link = Find(s.name());
    if (!link || link->failed) return;
    link->attached = link->attached_once = established_ = true;
    link->open_waiter->Finish(true);
    Flush(link);
    MaybeRecovered();
  }

  void on_message(proton::delivery& d, proton::message& m) override {
    // What an abandoned connection still brings stays with the broker, which delivers it again.
    if (!(d.connection() == conn_)) return;
    if (auto pair = FindPair(d.receiver().name())) {
      proton::message_id cid = m.correlation_id();
      if (cid.type() != proton::STRING) return;
      auto it = pair->pending.find(proton::get<std::string>(cid));
      if (it == pair->pending.end()) return;
      it->second->Finish(m);
      pair->pending.erase(it);
      return;
    }
    auto link = Find(d.receiver().name());
    if (!link || !link->attached) return;
    // Settlements asked for meanwhile are applied first, without waiting for their own pass:
    // their credit is then part of a grant this delivery may bring.
    ApplySettlements(link);
    // The broker now and then sends a transfer beyond the credit it was given. That one goes
    // back to the queue, and its credit goes back with that of the settled ones, so that the
    // link still offers exactly the credit minus what is held.
    if (static_cast<int>(link->deliveries.size()) >= link->credit) {
      d.release();
      ++link->pending_credit;
      GiveCredit(link);
      return;
    }
    IncomingMessage in = DecodeMessage(m);
    in.tag = ++next_tag_;
    link->deliveries[in.tag] = d;
    link->incoming.TryPut(std::move(in));
    GiveCredit(link);
  }

  void on_sendable(proton::sender& s) override {
    if (!(s.connection() == conn_)) return;
    if (auto pair = FindPair(s.name())) {
      FlushPair(pair);
      return;
    }
    auto link = Find(s.name());
    if (link) Flush(link);
  }
  void on_tracker_accept(proton::tracker& t) override { Outcome_(t, Outcome::kAccepted); }
  void on_tracker_reject(proton::tracker& t) override { Outcome_(t, Outcome::kRejected); }
  void on_tracker_release(proton::tracker& t) override { Outcome_(t, Outcome::kReleased); }
  void on_tracker_settle(proton::tracker& t) override { Outcome_(t, Outcome::kNone); }

  // Loop thread: makes a new link. While the connection is being re-established the link waits
  // for it.
  void AddLink(const std::shared_ptr<LinkState>& link) {
    links_.push_back(link);
    if (conn_open_) Attach(link);
  }
  void DropLink(const std::shared_ptr<LinkState>& link) {
    if (!link->failed && link->attached) {
      if (link->is_receiver) link->receiver.close();
      else link->sender.close();
      link->session.close();
    }
    FailLink(link, "link closed");
    std::erase(links_, link);
  }
  // Applies the settlements asked for since the last pass; their credit goes back with
  // GiveCredit. A delivery that is not known any more (its connection was lost after the
  // settlement was asked for) stays with the broker. They are applied in the order of delivery,
  // so that deliveries next to each other with the same outcome go in one disposition.
  void ApplySettlements(const std::shared_ptr<LinkState>& link) {
    std::vector<std::pair<std::uint64_t, Settlement>> batch;
    {
      std::lock_guard lock(link->settle_mu);
      batch.swap(link->settle_queue);
    }
    std::sort(batch.begin(), batch.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    int settled = 0;
    for (const auto& [tag, how] : batch) {
      auto it = link->deliveries.find(tag);
      if (it == link->deliveries.end()) continue;
      switch (how) {
        case Settlement::kAccept: it->second.accept(); break;
        case Settlement::kRelease: it->second.release(); break;
        case Settlement::kReject: it->second.reject(); break;
      }
      link->deliveries.erase(it);
      ++settled;
    }
    link->pending_credit += settled;
    GiveCredit(link);
  }
  // Gives the credit of settled deliveries back once the broker has used all the credit it was
  // given. A grant while the broker is still sending on the earlier one lets the broker send
  // beyond the credit (it counts the new credit from the deliveries it has handed to the link,
  // not from those still on their way to it), and each delivery beyond it goes back to the
  // queue and comes again: given back only then, the credit is exact. The broker holds credit
  // otherwise, so no delivery waits for the grant.
  void GiveCredit(const std::shared_ptr<LinkState>& link) {
    if (link->pending_credit <= 0 || link->failed || !link->attached) return;
    if (link->receiver.credit() > 0) return;
    link->receiver.add_credit(link->pending_credit);
    link->pending_credit = 0;
  }
  void Send(const std::shared_ptr<LinkState>& link, SendItem item) {
    if (link->failed) {
      item.waiter->Finish(hx::Fail(hx::kClosed, LinkError(link)));
      return;
    }
    link->queued.push_back(std::move(item));
    Flush(link);
  }
  // Loop thread: the link pairs.
  void AddPair(const std::shared_ptr<PairState>& pair) {
    pairs_.push_back(pair);
    if (conn_open_) AttachPair(pair);
  }
  void DropPair(const std::shared_ptr<PairState>& pair) {
    if (!pair->failed && pair->attached) {
      pair->sender.close();
      pair->receiver.close();
      pair->session.close();
    }
    FailPair(pair, "link closed");
    std::erase(pairs_, pair);
  }
  void Request(const std::shared_ptr<PairState>& pair, const std::string& id,
               proton::message request, const std::shared_ptr<Waiter<proton::message>>& w) {
    if (pair->failed) {
      w->Finish(hx::Fail(hx::kClosed, PairError(pair)));
      return;
    }
    pair->pending[id] = w;
    pair->queued.push_back(std::move(request));
    FlushPair(pair);
  }
  void Forget(const std::shared_ptr<PairState>& pair, const std::string& id) {
    pair->pending.erase(id);
  }
  std::string PairError(const std::shared_ptr<PairState>& pair) {
    std::lock_guard lock(pair->error_mu);
    return pair->error.empty() ? "link closed" : pair->error;
  }

  void CloseConnection() {
    if (finished_flag_) return;
    closing_ = true;
    if (conn_open_) {
      conn_.close();  // ends with the broker's answer (on_connection_close)
      return;
    }
    Abandon();
    Terminate("connection closed");
  }

  std::string LinkError(const std::shared_ptr<LinkState>& link) {
    std::lock_guard lock(link->error_mu);
    return link->error.empty() ? "link closed" : link->error;
  }

  std::shared_ptr<Waiter<bool>> opened_ = std::make_shared<Waiter<bool>>();
  std::atomic<BrokerGeneration> generation_{BrokerGeneration::kNative};
  std::mutex mu_;
  bool finished_ = false;  // guarded by mu_
  std::vector<std::shared_ptr<void>> graveyard_;  // guarded by mu_
  std::condition_variable finished_cv_;
  std::string vhost_;

 private:
  using Clock = std::chrono::steady_clock;

  void Attach(const std::shared_ptr<LinkState>& link) {
    link->session = conn_.open_session();
    if (link->is_receiver) {
      link->receiver = link->session.open_receiver(
          link->address, proton::receiver_options().name(link->name).credit_window(0).auto_accept(
                             false));
    } else {
      link->sender =
          link->session.open_sender(link->address, proton::sender_options().name(link->name));
    }
  }
  void AttachPair(const std::shared_ptr<PairState>& pair) {
    std::map<proton::symbol, proton::value> paired{{proton::symbol("paired"), proton::value(true)}};
    pair->session = conn_.open_session();
    pair->sender = pair->session.open_sender(
        pair->address, proton::sender_options()
                           .name(pair->name)
                           .delivery_mode(proton::delivery_mode::AT_MOST_ONCE)
                           .properties(paired));
    pair->receiver = pair->session.open_receiver(
        pair->address, proton::receiver_options()
                           .name(pair->name)
                           .delivery_mode(proton::delivery_mode::AT_MOST_ONCE)
                           .credit_window(kPairCredit)
                           .properties(paired));
  }
  void PairOpened(const std::shared_ptr<PairState>& pair) {
    if (!pair->sender_open || !pair->receiver_open) return;
    pair->attached = pair->attached_once = established_ = true;
    pair->open_waiter->Finish(true);
    FlushPair(pair);
    MaybeRecovered();
  }

  // The connection `c` went, or the broker ended a link of it that had been attached.
  void Lost(const proton::connection& c, const std::string& why) {
    if (finished_flag_ || !(c == conn_)) return;  // an abandoned connection's last events
    // A connection that never carried a link goes for good: its opener learns why (RabbitMQ
    // answers the open and then closes a connection to a virtual host the user may not use).
    if (closing_ || !established_ || policy_.max_attempts <= 0) {
      Abandon();
      Terminate(why);
      return;
    }
    if (recovering_) {
      AttemptFailed(why);
      return;
    }
    recovering_ = true;
    attempts_ = 0;
    lost_at_ = Clock::now();
    Say(log::Level::kWarn, "AMQP connection to vhost " + vhost_ + " lost: " + why);
    Abandon();
    ScheduleAttempt();
  }
  void SessionEnded(const proton::session& s, const std::string& why) {
    if (finished_flag_ || !(s.connection() == conn_)) return;
    bool lost = false;
    for (auto& link : links_)
      if (!link->failed && link->attached && link->session == s) lost = true;
    for (auto& pair : pairs_)
      if (!pair->failed && pair->attached && pair->session == s) lost = true;
    if (lost) {
      Lost(conn_, why);
      return;
    }
    for (auto& link : links_)
      if (!link->failed && link->session == s) Refused(link, why);
    for (auto& pair : pairs_)
      if (!pair->failed && pair->session == s) RefusedPair(pair, why);
  }
  void LinkEnded(const proton::connection& c, const std::string& name, const std::string& why) {
    if (finished_flag_ || !(c == conn_)) return;
    auto link = Find(name);
    auto pair = FindPair(name);
    if ((link && !link->failed && link->attached) || (pair && !pair->failed && pair->attached)) {
      Lost(conn_, why);
      return;
    }
    if (link && !link->failed) Refused(link, why);
    if (pair && !pair->failed) RefusedPair(pair, why);
  }
  // A link the broker would not attach. A new link fails alone; one that is being attached again
  // after a reconnection fails the attempt.
  void Refused(const std::shared_ptr<LinkState>& link, const std::string& why) {
    if (link->attached_once) AttemptFailed(why);
    else FailLink(link, why);
  }
  void RefusedPair(const std::shared_ptr<PairState>& pair, const std::string& why) {
    if (pair->attached_once) AttemptFailed(why);
    else FailPair(pair, why);
  }

  // Lets the current connection go: its deliveries can no longer be settled (the broker gives
  // them again), publications waiting for their outcome fail, requests waiting for a reply fail;
  // what is queued goes once the links are attached again.
  void Abandon() {
    proton::connection old = conn_;
    conn_ = proton::connection();
    const bool was_open = conn_open_;
    conn_open_ = false;
    for (auto& link : links_) {
      link->deliveries.clear();
      link->pending_credit = 0;
      {
        std::lock_guard lock(link->settle_mu);
        if (!link->failed) link->first_live_tag = next_tag_ + 1;
        link->settle_queue.clear();
      }
      for (auto& [t, item] : link->in_flight)
        item.waiter->Finish(hx::Fail(hx::kUnavailable, "connection lost before the outcome"));
      link->in_flight.clear();
      link->attached = false;
      link->session = proton::session();
      link->receiver = proton::receiver();
      link->sender = proton::sender();
    }
    for (auto& pair : pairs_) {
      for (auto& [id, w] : pair->pending)
        w->Finish(hx::Fail(hx::kUnavailable, "connection lost before the reply"));
      pair->pending.clear();
      pair->queued.clear();
      pair->attached = pair->sender_open = pair->receiver_open = false;
      pair->session = proton::session();
      pair->sender = proton::sender();
      pair->receiver = proton::receiver();
    }
    if (old && was_open) {
      try {
        old.close();
        old.wake();  // when called from a timer, outside the connection's events
      } catch (const std::exception&) {
      }
    }
  }

  void ScheduleAttempt() {
    auto wait = policy_.first_delay;
    for (int i = 0; i < attempts_ && wait < policy_.max_delay; ++i) wait *= 2;
    wait = std::min(wait, policy_.max_delay);
    if (policy_.jitter.count() > 0)
      wait += std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
          0, policy_.jitter.count())(jitter_));
    ++attempts_;
    const std::uint64_t serial = ++attempt_serial_;
    Say(log::Level::kInfo, "Reconnecting to vhost " + vhost_ + " in " + Seconds(wait) +
                               " (attempt " + std::to_string(attempts_) + " of " +
                               std::to_string(policy_.max_attempts) + ")");
    wq_->schedule(proton::duration(wait.count()), [this, serial] { Attempt(serial); });
  }
  void Attempt(std::uint64_t serial) {
    if (finished_flag_ || !recovering_ || serial != attempt_serial_) return;
    try {
      conn_ = container_->connect(url_, options_);
    } catch (const std::exception& e) {
      AttemptFailed(e.what());
      return;
    }
    wq_->schedule(proton::duration(policy_.attempt_limit.count()), [this, serial] {
      if (!finished_flag_ && recovering_ && serial == attempt_serial_)
        AttemptFailed("no answer within the attempt's time limit");
    });
  }
  void AttemptFailed(const std::string& why) {
    if (finished_flag_ || !recovering_) return;
    Abandon();
    if (attempts_ >= policy_.max_attempts) {
      Say(log::Level::kError, "AMQP connection to vhost " + vhost_ + " given up after " +
                                  std::to_string(attempts_) + " attempts: " + why);
      Terminate(why);
      return;
    }
    Say(log::Level::kWarn, "Reconnection to vhost " + vhost_ + " failed (attempt " +
                               std::to_string(attempts_) + " of " +
                               std::to_string(policy_.max_attempts) + "): " + why);
    ScheduleAttempt();
  }
  // Once the connection is open again and every link is attached, the outage is over.
  void MaybeRecovered() {
    if (!recovering_ || !conn_open_) return;
    int links = 0;
    for (auto& link : links_) {
      if (link->failed) continue;
      if (!link->attached) return;
      ++links;
    }
    for (auto& pair : pairs_) {
      if (pair->failed) continue;
      if (!pair->attached) return;
      ++links;
    }
    recovering_ = false;
    ++attempt_serial_;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost_at_);
    Say(log::Level::kInfo, "AMQP connection to vhost " + vhost_ + " re-established after " +
                               std::to_string(attempts_) + " attempt(s), " + Seconds(took) +
                               " after it was lost; " + std::to_string(links) +
                               " link(s) attached again");
  }
  static std::string Seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(d.count()) / 1000.0);
    return text;
  }
  // A [SYSTEM] line on standard output and the same text in the log.
  void Say(log::Level level, const std::string& text) {
    log::System(text);
    log::Default().Log(level, text, {log::A("vhost", vhost_)});
  }

  std::shared_ptr<PairState> FindPair(const std::string& name) {
    for (auto& p : pairs_)
      if (p->name == name) return p;
    return nullptr;
  }
  void FailPair(const std::shared_ptr<PairState>& pair, const std::string& why) {
    if (pair->failed) return;
    pair->failed = true;
    {
      std::lock_guard lock(pair->error_mu);
      pair->error = why;
    }
    pair->open_waiter->Finish(hx::Fail(hx::kUnavailable, why));
    for (auto& [id, w] : pair->pending) w->Finish(hx::Fail(hx::kClosed, why));
    pair->pending.clear();
    pair->queued.clear();
  }
  void FlushPair(const std::shared_ptr<PairState>& pair) {
    if (!pair->attached) return;
    while (!pair->failed && !pair->queued.empty() && pair->sender.credit() > 0) {
      PutNullBodyIfEmpty(pair->queued.front());
      pair->sender.send(pair->queued.front());
      pair->queued.pop_front();
    }
  }
  std::shared_ptr<LinkState> Find(const std::string& name) {
    for (auto& l : links_)
      if (l->name == name) return l;
    return nullptr;
  }
  void FailLink(const std::shared_ptr<LinkState>& link, const std::string& why) {
    if (link->failed) return;
    link->failed = true;
    {
      std::lock_guard lock(link->error_mu);
      link->error = why;
    }
    link->open_waiter->Finish(hx::Fail(hx::kUnavailable, why));
    {
      std::lock_guard lock(link->settle_mu);
      link->first_live_tag = std::numeric_limits<std::uint64_t>::max();
    }
    link->incoming.Close();
    for (auto& item : link->queued) item.waiter->Finish(hx::Fail(hx::kClosed, why));
    link->queued.clear();
    for (auto& [t, item] : link->in_flight) item.waiter->Finish(hx::Fail(hx::kClosed, why));
    link->in_flight.clear();
  }
  void Terminate(const std::string& why) {
    if (finished_flag_) return;
    finished_flag_ = true;
    recovering_ = false;
    opened_->Finish(hx::Fail(hx::kUnavailable, why));
    for (auto& l : links_) FailLink(l, why);
    for (auto& p : pairs_) FailPair(p, why);
    std::lock_guard lock(mu_);
    finished_ = true;
    finished_cv_.notify_all();
  }
  void Flush(const std::shared_ptr<LinkState>& link) {
    if (!link->attached) return;
    while (!link->queued.empty() && link->sender.credit() > 0) {
      SendItem item = std::move(link->queued.front());
      link->queued.pop_front();
      proton::tracker t = link->sender.send(item.message);
      link->in_flight.emplace_back(t, std::move(item));
    }
  }
  void Outcome_(proton::tracker& t, Outcome o) {
    for (auto& l : links_) {
      for (auto it = l->in_flight.begin(); it != l->in_flight.end(); ++it) {
        if (it->first == t) {
          if (o == Outcome::kRejected && it->second.reject_text != nullptr)
            *it->second.reject_text = "message rejected by the broker";
          it->second.waiter->Finish(o);
          l->in_flight.erase(it);
          return;
        }
      }
    }
  }

  ReconnectPolicy policy_;
  proton::container* container_ = nullptr;
  std::string url_;
  proton::connection_options options_;
  // The current connection: the open one, or the attempt in flight while re-establishing it.
  proton::connection conn_;
  bool conn_open_ = false;
  bool opened_once_ = false;
  bool established_ = false;  // a link was attached on it: it is re-established when lost
  bool closing_ = false;
  // While re-establishing: attempts made in this outage, and the serial of the current attempt
  // (timers of earlier attempts find it changed).
  bool recovering_ = false;
  int attempts_ = 0;
  std::uint64_t attempt_serial_ = 0;
  Clock::time_point lost_at_;
  std::mt19937_64 jitter_;
  std::vector<std::shared_ptr<LinkState>> links_;
  std::vector<std::shared_ptr<PairState>> pairs_;
  std::uint64_t next_tag_ = 0;
  bool finished_flag_ = false;
  std::unique_ptr<proton::work_queue> wq_;  // guarded by mu_ for Post and Release
};

class ProtonReceiver : public Receiver {
 public:
  ProtonReceiver(std::shared_ptr<Connection> owner, Loop* loop, std::shared_ptr<LinkState> link)
      : owner_(std::move(owner)), loop_(loop), link_(std::move(link)) {}
  ~ProtonReceiver() override {
    Close();
    loop_->Release(std::move(link_));
  }

  hx::Result<IncomingMessage> Receive(std::stop_token stop) override {
    IncomingMessage m;
    for (;;) {
      switch (link_->incoming.Recv(m, {stop})) {
        case ChanStatus::kOk: break;
        case ChanStatus::kStopped: return hx::Fail(hx::kCanceled, "receive canceled");
        default: return hx::Fail(hx::kClosed, loop_->LinkError(link_));
      }
      // A delivery of a connection that was lost since is left out: it can no longer be
      // settled, and the broker delivers it again.
      std::lock_guard lock(link_->settle_mu);
      if (m.tag >= link_->first_live_tag) return m;
    }
  }
  // Queues the settlement for the loop's next pass without waiting for it. A connection lost
  // before that pass leaves the delivery unsettled, to be delivered again.
  hx::Status Settle(std::uint64_t tag, Settlement how) override {
    bool first = false;
    {
      std::lock_guard lock(link_->settle_mu);
      if (tag < link_->first_live_tag)
        return hx::Fail(hx::kClosed, "the delivery can no longer be settled");
      first = link_->settle_queue.empty();
      link_->settle_queue.emplace_back(tag, how);
    }
    if (!first) return {};
    auto link = link_;
    Loop* loop = loop_;
    if (loop_->Post([loop, link] { loop->ApplySettlements(link); })) return {};
    std::lock_guard lock(link_->settle_mu);
    link_->settle_queue.clear();
    return hx::Fail(hx::kClosed, "the connection is closed");
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    auto link = link_;
    Loop* loop = loop_;
    loop_->Post([loop, link] { loop->DropLink(link); });
    link_->incoming.Close();
  }

 private:
  std::shared_ptr<Connection> owner_;
  Loop* loop_;
  std::shared_ptr<LinkState> link_;
  std::atomic<bool> closed_{false};
};

class ProtonSender : public Sender {
 public:
  ProtonSender(std::shared_ptr<Connection> owner, Loop* loop, std::shared_ptr<LinkState> link)
      : owner_(std::move(owner)), loop_(loop), link_(std::move(link)) {}
  ~ProtonSender() override {
    Close();
    loop_->Release(std::move(link_));
  }

  hx::Result<Outcome> Send(std::stop_token stop, const OutgoingMessage& message,
                           std::string* reject_text) override {
    auto w = std::make_shared<Waiter<Outcome>>();
    auto link = link_;
    Loop* loop = loop_;
    auto text = std::make_shared<std::string>();
    OutgoingMessage copy = message;
    if (!loop_->Post([loop, link, w, copy, text] {
          proton::message m;
          if (copy.message_id) m.id(proton::message_id(*copy.message_id));
          for (const auto& [k, v] : copy.annotations)
            m.message_annotations().put(proton::symbol(k), proton::value(v));
          m.body(proton::binary(copy.data));
          m.inferred(true);
          m.durable(true);
          loop->Send(link, SendItem{std::move(m), w, text.get()});
        }))
      return hx::Fail(hx::kClosed, "the connection is closed");
    auto r = w->Wait(stop, kNoLimit);
    if (r && *r == Outcome::kRejected && reject_text != nullptr) {
      std::lock_guard lock(w->mu);
      *reject_text = *text;
    }
    return r;
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    auto link = link_;
    Loop* loop = loop_;
    loop_->Post([loop, link] { loop->DropLink(link); });
  }

 private:
  std::shared_ptr<Connection> owner_;
  Loop* loop_;
  std::shared_ptr<LinkState> link_;
  std::atomic<bool> closed_{false};
};

class ProtonLinkPair : public LinkPair {
 public:
  ProtonLinkPair(std::shared_ptr<Connection> owner, Loop* loop, std::shared_ptr<PairState> pair)
      : owner_(std::move(owner)), loop_(loop), pair_(std::move(pair)) {}
  ~ProtonLinkPair() override {
    Close();
    loop_->Release(std::move(pair_));
  }

  hx::Result<proton::message> Request(std::stop_token stop,
                                      const proton::message& request) override {
    proton::message_id mid = request.id();
    if (mid.type() != proton::STRING)
      return hx::Fail(hx::kInvalidArgument, "a request needs a string message-id");
    std::string id = proton::get<std::string>(mid);
    auto w = std::make_shared<Waiter<proton::message>>();
    auto pair = pair_;
    Loop* loop = loop_;
    if (!loop_->Post([loop, pair, id, request, w] { loop->Request(pair, id, request, w); }))
      return hx::Fail(hx::kClosed, "the connection is closed");
    auto r = w->Wait(stop, kNoLimit);
    if (!r) loop_->Post([loop, pair, id] { loop->Forget(pair, id); });
    return r;
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    auto pair = pair_;
    Loop* loop = loop_;
    loop_->Post([loop, pair] { loop->DropPair(pair); });
  }

 private:
  std::shared_ptr<Connection> owner_;
  Loop* loop_;
  std::shared_ptr<PairState> pair_;
  std::atomic<bool> closed_{false};
};

class ProtonConnection : public Connection,
                         public std::enable_shared_from_this<ProtonConnection> {
 public:
  ProtonConnection(std::string vhost, ReconnectPolicy policy)
      : policy_(policy),
        loop_(std::make_unique<Loop>(vhost, policy)),
        container_(std::make_unique<proton::container>(*loop_, "hx-" + NewUuid())) {}

  ~ProtonConnection() override {
    Close();
    if (thread_.joinable()) thread_.join();
    loop_->EmptyGraveyard();
  }

  hx::Status Start(std::stop_token stop, const std::string& addr) {
    auto creds = http::SplitUserInfo(addr);
    std::string url = creds.rest;
    proton::connection_options co;
    co.virtual_host("vhost:" + loop_->vhost_);
    if (!creds.user.empty()) {
      co.user(creds.user);
      co.password(creds.password);
      co.sasl_enabled(true);
      co.sasl_allow_insecure_mechs(true);
      co.sasl_allowed_mechs("PLAIN");
    }
    if (url.starts_with("amqps://")) co.ssl_client_options(proton::ssl_client_options());
    if (policy_.idle_timeout.count() > 0)
      co.idle_timeout(proton::duration(policy_.idle_timeout.count()));
    // The loop keeps running between a lost connection and the next attempt.
    container_->auto_stop(false);
    loop_->Configure(container_.get(), url, co);
    thread_ = std::thread([this] {
      try {
        container_->run();
      } catch (const std::exception&) {
      }
      std::lock_guard lock(loop_->mu_);
      loop_->finished_ = true;
      loop_->finished_cv_.notify_all();
    });
    Loop* loop = loop_.get();
    if (!loop_->Post([loop] { loop->Connect(); })) {
      container_->stop();
      return hx::Fail(hx::kClosed, "the connection is closed");
    }
    auto r = loop_->opened_->Wait(stop, kNoLimit);
    if (!r) {
      container_->stop();
      return hx::Fail(r.error());
    }
    return {};
  }

  BrokerGeneration Generation() const override { return loop_->generation_.load(); }
  std::string VHost() const override { return loop_->vhost_; }

  hx::Result<std::shared_ptr<Receiver>> OpenReceiver(std::stop_token stop,
                                                     const std::string& address,
                                                     int credit) override {
    auto link = std::make_shared<LinkState>();
    link->name = "hx-receiver-" + NewUuid();
    link->address = address;
    link->is_receiver = true;
    link->credit = credit;
    if (auto st = Attach(stop, link); !st) return hx::Fail(st.error());
    return std::shared_ptr<Receiver>(
        std::make_shared<ProtonReceiver>(shared_from_this(), loop_.get(), link));
  }

  hx::Result<std::shared_ptr<Sender>> OpenSender(std::stop_token stop,
                                                 const std::string& address) override {
    auto link = std::make_shared<LinkState>();
    link->name = "hx-sender-" + NewUuid();
    link->address = address;
    if (auto st = Attach(stop, link); !st) return hx::Fail(st.error());
    return std::shared_ptr<Sender>(
        std::make_shared<ProtonSender>(shared_from_this(), loop_.get(), link));
  }

  hx::Result<std::shared_ptr<LinkPair>> OpenLinkPair(std::stop_token stop,
                                                     const std::string& address) override {
    auto pair = std::make_shared<PairState>();
    pair->name = "hx-pair-" + NewUuid();
    pair->address = address;
    Loop* loop = loop_.get();
    if (!loop_->Post([loop, pair] { loop->AddPair(pair); })) {
      loop_->Release(std::move(pair));
      return hx::Fail(hx::kClosed, "the connection is closed");
    }
    auto r = pair->open_waiter->Wait(stop, kNoLimit);
    if (!r) {
      loop_->Post([loop, pair] { loop->DropPair(pair); });
      loop_->Release(std::move(pair));
      return hx::Fail(r.error());
    }
    return std::shared_ptr<LinkPair>(
        std::make_shared<ProtonLinkPair>(shared_from_this(), loop_.get(), pair));
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    Loop* loop = loop_.get();
    loop_->Post([loop] { loop->CloseConnection(); });
    std::unique_lock lock(loop_->mu_);
    loop_->finished_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return loop_->finished_; });
    lock.unlock();
    container_->stop();
  }

 private:
  // On failure `link` is handed back to the loop.
  hx::Status Attach(std::stop_token stop, std::shared_ptr<LinkState>& link) {
    Loop* loop = loop_.get();
    if (!loop_->Post([loop, link] { loop->AddLink(link); })) {
      loop_->Release(std::move(link));
      return hx::Fail(hx::kClosed, "the connection is closed");
    }
    auto r = link->open_waiter->Wait(stop, kNoLimit);
    if (!r) {
      loop_->Post([loop, link] { loop->DropLink(link); });
      loop_->Release(std::move(link));
      return hx::Fail(r.error());
    }
    return {};
  }

  const ReconnectPolicy policy_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<proton::container> container_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

}  // namespace

hx::Result<std::shared_ptr<Connection>> OpenConnection(std::stop_token stop,
                                                       const std::string& addr,
                                                       const std::string& vhost,
                                                       ReconnectPolicy policy) {
  auto conn = std::make_shared<ProtonConnection>(vhost, policy);
  if (auto st = conn->Start(stop, addr); !st) return hx::Fail(st.error());
  return std::shared_ptr<Connection>(conn);
}

}  // namespace hx::orchestrator::rabbitmq
