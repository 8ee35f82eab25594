#include "pontiq/app/library.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pontiq/shim/testing/library_double.h"

namespace pontiq::app {
namespace {

using audio::SpeakerSendResult;
using testing::LibraryDouble;

class SpeakerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibraryDouble::instance().reset();
    session = LibraryDouble::connect(libraryEventTrampoline, nullptr);
    ASSERT_NE(session, nullptr);
    LibraryDouble::instance().reset();  // forget the set-up calls
  }
  void TearDown() override {
    LibraryDouble::instance().reset();
    tlpq_session_close(session);
  }
  tlpq_session* session = nullptr;
  const std::vector<int16_t> pcm = std::vector<int16_t>(480, 1);
};

TEST_F(SpeakerSessionTest, FailsWithoutALiveLinkAndMapsTheLibraryStatus) {
  SpeakerSession speaker;
  EXPECT_EQ(speaker.send(pcm.data(), 480), SpeakerSendResult::failed);  // no holder
  auto holder = std::make_shared<SessionHolder>();
  speaker.setHolder(holder);
  EXPECT_EQ(speaker.send(pcm.data(), 480), SpeakerSendResult::failed);  // no session yet
  EXPECT_TRUE(LibraryDouble::instance().calls().empty());
  holder->set(session);
  struct Case {
    tlpq_status status;
    SpeakerSendResult want;
  };
  for (const auto& c : {Case{TLPQ_OK, SpeakerSendResult::sent}, Case{TLPQ_BUFFER_TOO_SMALL, SpeakerSendResult::dropped},
                        Case{TLPQ_BOX_UNREACHABLE, SpeakerSendResult::failed}}) {
    LibraryDouble::instance().setStatus("tlpq_session_send_speaker_pcm", c.status);
    EXPECT_EQ(speaker.send(pcm.data(), 480), c.want) << c.status;
  }
  EXPECT_EQ(holder->take(), session);
  EXPECT_EQ(speaker.send(pcm.data(), 480), SpeakerSendResult::failed);
  speaker.setHolder(nullptr);
  EXPECT_EQ(speaker.send(pcm.data(), 480), SpeakerSendResult::failed);
}

// While a send is inside the library under the holder's lock, the link road can still drop the
// speaker session's holder: the two locks are never held together.
TEST_F(SpeakerSessionTest, ItsLockIsNeverHeldTogetherWithTheHolders) {
  auto& lib = LibraryDouble::instance();
  SpeakerSession speaker;
  auto holder = std::make_shared<SessionHolder>();
  holder->set(session);
  speaker.setHolder(holder);
  lib.hold("tlpq_session_send_speaker_pcm");
  auto sending = std::async(std::launch::async, [&] { return speaker.send(pcm.data(), 480); });
  ASSERT_TRUE(lib.waitHeld("tlpq_session_send_speaker_pcm", std::chrono::seconds(10)));
  auto clearing = std::async(std::launch::async, [&] { speaker.setHolder(nullptr); });
  const bool cleared = clearing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  lib.release("tlpq_session_send_speaker_pcm");
  EXPECT_TRUE(cleared);
  EXPECT_EQ(sending.get(), SpeakerSendResult::sent);
  EXPECT_EQ(speaker.send(pcm.data(), 480), SpeakerSendResult::failed);
}

}  // namespace
}  // namespace pontiq::app
