// The SIP stack on libre: every call into libre is in this file. libre runs
// its own event loop on a thread of its own; the line's thread reaches it
// through libre's message queue, and what happens comes back through a list
// under a lock.
#include <re.h>
#define DEBUG_MODULE "vorlan_sip"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "sip/sdp.h"
#include "sip/sip_stack.h"

namespace vorlan::sip {

namespace {

std::string text_of(const pl& p) {
  return p.p != nullptr ? std::string(p.p, p.l) : std::string();
}

std::string body_of(const sip_msg* msg) {
  if (msg == nullptr || msg->mb == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

// An mbuf holding `text`, read from its start; null if none could be had.
mbuf* mbuf_of(const std::string& text) {
  mbuf* mb = mbuf_alloc(text.size() + 1);
  if (mb == nullptr) return nullptr;
  if (mbuf_write_str(mb, text.c_str()) != 0) {
    mem_deref(mb);
    return nullptr;
  }
  mbuf_set_pos(mb, 0);
  return mb;
}

// libre speaks on standard error about the network's troubles; the line
// reports what matters itself.
void quiet_debug(int, const char*, size_t, void*) {}

struct Command {
  enum Kind { CALL, ANSWER, REJECT, HANG_UP, QUIT } kind;
  uint64_t call = 0;
  int code = 0;
  std::string uri = {};
  std::string sdp = {};
};

StackEvent event(StackEvent::Kind kind, uint64_t call, int code, std::string text,
                 std::string sdp = {}) {
  StackEvent e;
  e.kind = kind;
  e.call = call;
  e.code = code;
  e.text = std::move(text);
  e.sdp = std::move(sdp);
  return e;
}

class ReStack final : public SipStack {
 public:
  explicit ReStack(const StackConfig& config) : config_(config) {
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    const std::string error = result.get();
    if (!error.empty()) {
      thread_.join();
      throw StackError(error);
    }
  }

  ~ReStack() override {
    send(Command{Command::QUIT, 0, 0, {}, {}});
    thread_.join();
  }

  void call(uint64_t id, const std::string& uri, const std::string& sdp) override {
    send(Command{Command::CALL, id, 0, uri, sdp});
  }
  void answer(uint64_t id, const std::string& sdp) override {
    send(Command{Command::ANSWER, id, 0, {}, sdp});
  }
  void reject(uint64_t id, int code) override { send(Command{Command::REJECT, id, code, {}, {}}); }
  void hang_up(uint64_t id) override { send(Command{Command::HANG_UP, id, 0, {}, {}}); }

  std::vector<StackEvent> poll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StackEvent> out;
    out.swap(events_);
    return out;
  }

 private:
  // --- the line's thread
  void send(Command c) {
    auto* cmd = new Command(std::move(c));
    if (mqueue_ == nullptr || mqueue_push(mqueue_, 0, cmd) != 0) delete cmd;
  }

  // --- libre's thread
  void emit(StackEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }

  void run(std::promise<std::string>& started) {
    const std::string error = set_up();
    started.set_value(error);
    if (error.empty()) re_main(nullptr);
    tear_down();
  }

  std::string set_up() {
    tmr_init(&quit_timer_);
    if (int err = libre_init(); err != 0) return std::string("cannot start SIP: ") + strerror(err);
    dbg_init(DBG_ERR, DBG_NONE);
    dbg_handler_set(quiet_debug, nullptr);
    char domain[256] = "";
    sa servers[4];
    uint32_t count = 4;
    if (dns_srv_get(domain, sizeof domain, servers, &count) == 0 && count > 0) {
      (void)dnsc_alloc(&dnsc_, nullptr, servers, count);
    }
    if (int err = sip_alloc(&sip_, dnsc_, 32, 32, 32, "vorlan", on_exit, this); err != 0) {
      return std::string("cannot start SIP: ") + strerror(err);
    }
    sa local{};
    if (sa_set_str(&local, config_.listen_host.c_str(), config_.listen_port) != 0) {
      return "--sip-listen: " + config_.listen_host + " is not an IP address";
    }
    if (int err = sip_transp_add(sip_, SIP_TRANSP_UDP, &local); err != 0) {
      return "cannot listen for SIP on " + config_.listen_host + ":" +
             std::to_string(config_.listen_port) + ": " + strerror(err);
    }
    if (int err = sipsess_listen(&sock_, sip_, 32, on_connect, this); err != 0) {
      return std::string("cannot take SIP calls: ") + strerror(err);
    }
    if (int err = mqueue_alloc(&mqueue_, on_command, this); err != 0) {
      return std::string("cannot start SIP: ") + strerror(err);
    }
    if (!config_.registrar.empty()) {
      const int err =
          sipreg_register(&reg_, sip_, config_.registrar.c_str(), config_.from_uri.c_str(), nullptr,
                          config_.from_uri.c_str(), config_.register_expires, config_.user.c_str(),
                          nullptr, 0, 0, on_auth, this, false, on_register, this, nullptr, nullptr);
      if (err != 0) return "--sip-registrar " + config_.registrar + ": " + strerror(err);
    }
    return {};
  }

  void tear_down() {
    tmr_cancel(&quit_timer_);
    mem_deref(session_);
    mem_deref(reg_);
    mem_deref(sock_);
    // Transactions still waiting let go of the sockets.
    if (sip_ != nullptr) sip_close(sip_, true);
    mem_deref(sip_);
    mem_deref(dnsc_);
    session_ = nullptr;
    reg_ = nullptr;
    sock_ = nullptr;
    sip_ = nullptr;
    dnsc_ = nullptr;
    // Commands sent after this are dropped by send().
    mqueue* q = mqueue_;
    mqueue_ = nullptr;
    mem_deref(q);
    libre_close();
  }

  void end_session() {
    mem_deref(session_);
    session_ = nullptr;
    established_ = false;
    call_ = 0;
  }

  static void on_command(int, void* data, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    std::unique_ptr<Command> cmd(static_cast<Command*>(data));
    self->command(*cmd);
  }

  void command(const Command& c) {
    switch (c.kind) {
      case Command::CALL: {
        end_session();
        local_sdp_ = c.sdp;
        mbuf* offer = mbuf_of(c.sdp);
        const int err =
            sipsess_connect(&session_, sock_, c.uri.c_str(), nullptr, config_.from_uri.c_str(),
                            config_.user.c_str(), nullptr, 0, "application/sdp", offer, on_auth,
                            this, false, on_offer, on_answer, on_progress, on_established, nullptr,
                            nullptr, on_close, this, nullptr);
        mem_deref(offer);
        if (err != 0) {
          session_ = nullptr;
          emit(event(StackEvent::Kind::failed, c.call, 0,
                     "cannot call " + c.uri + ": " + strerror(err)));
          return;
        }
        call_ = c.call;
        incoming_ = false;
        answer_sdp_.clear();
        return;
      }
      case Command::ANSWER: {
        if (c.call != call_ || session_ == nullptr || !incoming_) return;
        local_sdp_ = c.sdp;
        mbuf* answer = mbuf_of(c.sdp);
        const int err = sipsess_answer(session_, 200, "OK", answer, nullptr);
        mem_deref(answer);
        if (err != 0) {
          emit(event(StackEvent::Kind::closed, c.call, 0,
                     std::string("cannot answer: ") + strerror(err)));
          end_session();
          return;
        }
        established_ = true;
        return;
      }
      case Command::REJECT:
        if (c.call != call_ || session_ == nullptr || !incoming_ || established_) return;
        (void)sipsess_reject(session_, static_cast<uint16_t>(c.code),
                             c.code == 486   ? "Busy Here"
                             : c.code == 488 ? "Not Acceptable Here"
                                             : "Decline",
                             nullptr);
        end_session();
        return;
      case Command::HANG_UP:
        // Dropping the session sends BYE, or CANCEL while it rings.
        if (c.call == call_) end_session();
        return;
      case Command::QUIT:
        end_session();
        mem_deref(reg_);  // unregisters
        reg_ = nullptr;
        sipsess_close_all(sock_);
        sip_close(sip_, false);
        tmr_start(
            &quit_timer_, 2000, [](void*) { re_cancel(); }, nullptr);
        return;
    }
  }

  static void on_exit(void*) { re_cancel(); }

  static int on_auth(char** user, char** password, const char*, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self->config_.password.empty()) return EAUTH;
    int err = str_dup(user, self->config_.user.c_str());
    if (err == 0) err = str_dup(password, self->config_.password.c_str());
    return err;
  }

  static void on_register(int err, const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (err != 0) {
      self->emit(event(StackEvent::Kind::register_failed, 0, 0, strerror(err)));
    } else if (msg->scode >= 200 && msg->scode < 300) {
      self->emit(event(StackEvent::Kind::registered, 0, msg->scode, self->config_.from_uri));
    } else if (msg->scode >= 300) {
      self->emit(event(StackEvent::Kind::register_failed, 0, msg->scode,
                       std::to_string(msg->scode) + " " + text_of(msg->reason)));
    }
  }

  static void on_connect(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self->session_ != nullptr) {
      (void)sip_treply(nullptr, self->sip_, msg, 486, "Busy Here");
      self->emit(event(StackEvent::Kind::refused, 0, 486,
                       "A call from " + text_of(msg->from.auri) + " found the line busy"));
      return;
    }
    const std::string offer = body_of(msg);
    if (const std::string why = offer_refusal(offer, self->config_.srtp); !why.empty()) {
      (void)sip_treply(nullptr, self->sip_, msg, 488, "Not Acceptable Here");
      self->emit(event(StackEvent::Kind::refused, 0, 488,
                       "A call from " + text_of(msg->from.auri) + " " + why));
      return;
    }
    const int err = sipsess_accept(&self->session_, self->sock_, msg, 180, "Ringing",
                                   self->config_.user.c_str(), "application/sdp", nullptr, on_auth,
                                   self, false, on_offer, on_answer, on_established, nullptr,
                                   nullptr, on_close, self, nullptr);
    if (err != 0) {
      self->session_ = nullptr;
      (void)sip_treply(nullptr, self->sip_, msg, 500, "Server Internal Error");
      return;
    }
    self->next_incoming_ += 2;
    self->call_ = self->next_incoming_;
    self->incoming_ = true;
    self->established_ = false;
    self->emit(event(StackEvent::Kind::incoming, self->call_, 0, text_of(msg->from.auri), offer));
  }

  // A new offer in an established call: the same stream is answered.
  static int on_offer(mbuf** descp, const sip_msg*, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    *descp = mbuf_of(self->local_sdp_);
    return *descp != nullptr ? 0 : ENOMEM;
  }

  static int on_answer(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    self->answer_sdp_ = body_of(msg);
    return 0;
  }

  static void on_progress(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    self->emit(event(StackEvent::Kind::progress, self->call_, msg->scode, text_of(msg->reason),
                     msg->scode == 183 ? body_of(msg) : std::string()));
  }

  static void on_established(const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    if (self->incoming_) return;
    self->established_ = true;
    std::string sdp = self->answer_sdp_.empty() ? body_of(msg) : self->answer_sdp_;
    self->emit(event(StackEvent::Kind::answered, self->call_, msg->scode, text_of(msg->reason),
                     std::move(sdp)));
  }

  static void on_close(int err, const sip_msg* msg, void* arg) {
    auto* self = static_cast<ReStack*>(arg);
    StackEvent e = event(StackEvent::Kind::closed, self->call_, 0, {});
    if (self->established_) {
      // libre reports a BYE received as ECONNRESET.
      e.text = (msg != nullptr && msg->req) || err == ECONNRESET ? "the far end hung up"
               : err != 0 ? std::string("the call broke off: ") + strerror(err)
                          : "the call ended";
    } else if (self->incoming_) {
      e.kind = StackEvent::Kind::cancelled;
      e.text = "the caller hung up";
    } else {
      e.kind = StackEvent::Kind::failed;
      if (msg != nullptr && !msg->req) {
        e.code = msg->scode;
        e.text = std::to_string(msg->scode) + " " + text_of(msg->reason);
      } else {
        e.text = err != 0 ? strerror(err) : "the call ended";
      }
    }
    self->emit(std::move(e));
    self->end_session();
  }

  StackConfig config_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StackEvent> events_;
  mqueue* mqueue_ = nullptr;

  // Owned by libre's thread.
  dnsc* dnsc_ = nullptr;
  struct sip* sip_ = nullptr;
  sipsess_sock* sock_ = nullptr;
  sipreg* reg_ = nullptr;
  sipsess* session_ = nullptr;
  uint64_t call_ = 0;
  bool incoming_ = false;
  bool established_ = false;
  uint64_t next_incoming_ = 0;
  std::string local_sdp_;
  std::string answer_sdp_;
  tmr quit_timer_{};
};

}  // namespace

std::unique_ptr<SipStack> start_sip_stack(const StackConfig& config) {
  return std::make_unique<ReStack>(config);
}

}  // namespace vorlan::sip
