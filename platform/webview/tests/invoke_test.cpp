// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "platform/webview/invoke.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/webview/headless.hpp"

namespace platform::webview {
namespace {

// Keeps the answers a call receives.
struct RecordingReply : detail::Reply {
  // Each answer sent through this reply is appended as an (ok, text) pair, so a test can count how
  // many answers one call produced and read them in order.
  std::vector<std::pair<bool, std::string>> answers;
  void send(bool ok, std::string text) override { answers.emplace_back(ok, std::move(text)); }
};

// Turns a read into one comparable string, "accepted" on success or else the error text, so each
// refused read below is checked with a single EXPECT_EQ.
template <typename T>
std::string error_of(const common::Result<T>& r) {
  return r ? std::string("accepted") : r.error();
}

// Builds a call of command "cmd" from window "main" in a headless app with a default Config; a
// fresh recorder is made when none is passed, so tests that never look at the answers need not
// supply one.
Invoke make_call(nlohmann::json args, std::shared_ptr<RecordingReply> reply = nullptr) {
  if (!reply) reply = std::make_shared<RecordingReply>();
  return Invoke(headless_app(Config{}), "cmd", std::move(args), "main", reply);
}

TEST(InvokeArgs, ReadsEachTypeAndRefusesMistypedValues) {
  auto args = nlohmann::json::parse(R"({
    "flag": true, "text": "hi", "n": 45, "neg": -1, "frac": 1.5, "big": 18446744073709551615,
    "x": 2.5, "bytes": [0, 7, 255], "badbytes": [1, 256], "negbytes": [-1], "labels": {"undo": "Undo it"},
    "badlabels": {"undo": 3}, "channel": "__CHANNEL__:12", "nochannel": "__CHANNEL__:x",
    "nothing": null})");
  Invoke call = make_call(args);
  EXPECT_EQ(call.arg<bool>("flag").value(), true);
  EXPECT_EQ(call.arg<std::string>("text").value(), "hi");
  EXPECT_EQ(call.arg<std::uint64_t>("n").value(), 45u);
  // 18446744073709551615 is 2^64 − 1, the top of std::uint64_t, and it must come back unchanged.
  EXPECT_EQ(call.arg<std::uint64_t>("big").value(), 18446744073709551615ull);
  EXPECT_EQ(call.arg<double>("x").value(), 2.5);
  // A whole number is accepted where a double is asked for, reading 45 as 45.0.
  EXPECT_EQ(call.arg<double>("n").value(), 45.0);
  EXPECT_EQ(call.arg<std::vector<std::uint8_t>>("bytes").value(),
            (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_EQ((call.arg<std::map<std::string, std::string>>("labels").value()),
            (std::map<std::string, std::string>{{"undo", "Undo it"}}));
  EXPECT_EQ(call.arg<Channel>("channel").value().id(), 12u);
  // An optional reads as nullopt both for a key that is absent and for a JSON null, and as the
  // value when one is present.
  EXPECT_EQ(call.arg<std::optional<bool>>("absent").value(), std::nullopt);
  EXPECT_EQ(call.arg<std::optional<std::string>>("nothing").value(), std::nullopt);
  EXPECT_EQ(call.arg<std::optional<std::uint64_t>>("n").value(), 45u);

  // Each row gives a SCOPED_TRACE name, a read with a wrong type or an out-of-range value, and the
  // exact error expected; every message starts with the key and the command name, then says what
  // was expected and what was found.
  const struct {
    const char* key;
    std::string (*read)(const Invoke&);
    const char* want;
  } refused[] = {
      {"neg", [](const Invoke& c) { return error_of(c.arg<std::uint64_t>("neg")); },
       "invalid args `neg` for command `cmd`: expected a whole number from 0, got -1"},
      {"frac", [](const Invoke& c) { return error_of(c.arg<std::uint64_t>("frac")); },
       "invalid args `frac` for command `cmd`: expected a whole number from 0, got 1.5"},
      {"text as number", [](const Invoke& c) { return error_of(c.arg<std::uint64_t>("text")); },
       "invalid args `text` for command `cmd`: expected a whole number from 0, got \"hi\""},
      {"missing", [](const Invoke& c) { return error_of(c.arg<bool>("stay")); },
       "invalid args `stay` for command `cmd`: command cmd missing required key stay"},
      {"text as bytes",
       [](const Invoke& c) { return error_of(c.arg<std::vector<std::uint8_t>>("text")); },
       "invalid args `text` for command `cmd`: expected an array of byte values, got \"hi\""},
      {"byte 256",
       [](const Invoke& c) { return error_of(c.arg<std::vector<std::uint8_t>>("badbytes")); },
       "invalid args `badbytes` for command `cmd`: expected a byte value from 0 to 255, got 256"},
      {"byte -1",
       [](const Invoke& c) { return error_of(c.arg<std::vector<std::uint8_t>>("negbytes")); },
       "invalid args `negbytes` for command `cmd`: expected a byte value from 0 to 255, got -1"},
      {"label not text",
       [](const Invoke& c) {
         return error_of(c.arg<std::map<std::string, std::string>>("badlabels"));
       },
       "invalid args `badlabels` for command `cmd`: expected a string for \"undo\", got 3"},
      {"not a channel", [](const Invoke& c) { return error_of(c.arg<Channel>("nochannel")); },
       "invalid args `nochannel` for command `cmd`: expected a channel, got \"__CHANNEL__:x\""},
      {"optional of the wrong type",
       [](const Invoke& c) { return error_of(c.arg<std::optional<bool>>("text")); },
       "invalid args `text` for command `cmd`: expected a boolean, got \"hi\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.read(call), c.want);
  }
}

// Inside the block the first answer wins: the resolve reaches the reply and the later reject does
// not. A call destroyed without any answer sends exactly one rejection of its own.
TEST(Invoke, AnswersOnceAndADroppedCallIsRejected) {
  auto reply = std::make_shared<RecordingReply>();
  {
    Invoke call = make_call(nlohmann::json::object(), reply);
    nlohmann::ordered_json value;
    value["down"] = false;
    value["centre"] = 0;
    value["menu_bar"] = 24;
    call.resolve(value);
    // A second answer after resolve; the size check after the block shows that it never reaches
    // the reply.
    call.reject("too late");
  }
  ASSERT_EQ(reply->answers.size(), 1u);
  // Object keys keep the order they were given in.
  EXPECT_EQ(reply->answers[0],
            (std::pair<bool, std::string>{true, R"({"down":false,"centre":0,"menu_bar":24})"}));

  auto dropped = std::make_shared<RecordingReply>();
  { Invoke call = make_call(nlohmann::json::object(), dropped); }
  // Leaving the block destroyed the unanswered call, which must have produced one failure answer
  // naming the command.
  ASSERT_EQ(dropped->answers.size(), 1u);
  EXPECT_FALSE(dropped->answers[0].first);
  EXPECT_EQ(dropped->answers[0].second, "command cmd ended without an answer");
}

// The call is moved into a task run by app.spawn and answered there; the promise makes the test
// wait until the worker has rejected, so the reply is read only after the answer has been sent.
TEST(Invoke, MovesToAnotherThreadAndAnswersThere) {
  auto reply = std::make_shared<RecordingReply>();
  App app = headless_app(Config{});
  Invoke call(app, "cmd", nlohmann::json::object(), "main", reply);
  std::promise<void> done;
  app.spawn([call = std::move(call), &done]() mutable {
    call.reject("from a worker");
    done.set_value();
  });
  done.get_future().wait();
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0], (std::pair<bool, std::string>{false, "from a worker"}));
}

}  // namespace
}  // namespace platform::webview
