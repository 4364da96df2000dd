// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Replies of the fake application server held until a test lets them go: a server that has gone
// silent in the middle of a request.
//
//   FakeAppServer fake(...);
//   const Gate gate;                                  // after the fake: it goes first
//   fake.http().handle("/api/history-upload",
//                      [holder = gate.holder()](const Request&) { return holder.hold(); });
//   ... worker.wait_until([&] { return gate.come() > 0; }, 300s) ...
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "fake_app/fake_app_server.hpp"

namespace framekiln::testing {

// What the holders of one gate share.
struct GateState {
  std::mutex mu;
  std::condition_variable cv;
  int come = 0;
  int passed = 0;
  bool open = false;
};

// Replies held until the test lets them go. Every request a holder meets is counted and waits
// until let_go(); the gate lets go when it goes too, so that a test that failed before letting go
// never leaves the fake's teardown waiting for a reply it holds. Declare it after the fake.
class Gate {
 public:
  Gate() = default;
  Gate(Gate&&) = default;
  Gate& operator=(Gate&&) = delete;
  ~Gate() {
    if (state_) let_go();
  }

  // What a handler or an intercept uses to hold a request; it may outlive the gate.
  class Holder {
   public:
    // The request is counted; `then` gives its reply once let go.
    fake_app::Reply hold(std::function<fake_app::Reply()> then = [] {
      return fake_app::Reply{};
    }) const {
      {
        std::lock_guard lock(state_->mu);
        ++state_->come;
      }
      return fake_app::Reply{.hold = [state = state_, then = std::move(then)] {
        {
          std::unique_lock lock(state->mu);
          state->cv.wait(lock, [&] { return state->open; });
        }
        fake_app::Reply reply = then();
        std::lock_guard lock(state->mu);
        ++state->passed;
        return reply;
      }};
    }
    int come() const {
      std::lock_guard lock(state_->mu);
      return state_->come;
    }

   private:
    friend class Gate;
    std::shared_ptr<GateState> state_;
  };

  Holder holder() const {
    Holder h;
    h.state_ = state_;
    return h;
  }
  // How many requests have come to it, and how many it has let through.
  int come() const { return holder().come(); }
  int passed() const {
    std::lock_guard lock(state_->mu);
    return state_->passed;
  }
  void let_go() const {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<GateState> state_ = std::make_shared<GateState>();
};

}  // namespace framekiln::testing
