#include "screen/layers/layer_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

LayerEnvelope envelope(OJSON content = OJSON::object({{"kind", OJSON::s("pointer")}})) {
  return LayerEnvelope{"clyr_019b76da-a800-7001-8203-040506070809",
                       std::string(LayerEnvelope::unboundConversation),
                       "pointer",
                       "Pointer \u2014 Safari \u00b7 Docs",
                       LayerEnvelope::Retention::sacred,
                       "2026-01-01T00:00:00.000Z",
                       SourceBinding{"recording-capture", "take_x", std::nullopt},
                       std::move(content)};
}

TEST(LayerEnvelope, HeaderWithoutAndWithClaim) {
  const auto e = envelope();
  EXPECT_EQ(e.folderName(), "pointer.clyr_019b76da-a800-7001-8203-040506070809");
  const OJSON plain = e.json(std::nullopt);
  EXPECT_EQ(plain.keys(),
            (std::vector<std::string>{
                "$schema_version", "layer_id", "conversation_id", "kind",      "modality", "mime",       "language",
                "label",           "origin",   "retention_class", "revision",  "status",   "supersedes", "derived_from",
                "source_binding",  "lineage",  "clock",           "thumbnail", "anchors",  "content"}));
  EXPECT_EQ(plain["anchors"]->compact(),
            R"([{"role":"placement","selector":{"type":"time-range","start_utc":"2026-01-01T00:00:00.000Z"}}])");
  EXPECT_EQ(plain["content"]->compact(), R"({"kind":"pointer","clock_drift_method":"shared-host-clock"})");
  EXPECT_EQ(plain["source_binding"]->compact(), R"({"platform":"recording-capture","boundary_ref":"take_x"})");

  const OJSON claimed = e.json(CoverageClaim{});
  EXPECT_EQ(claimed["anchors"]->compact(), "[]");
  EXPECT_EQ(claimed["coverage"]->compact(), R"({"spans":[],"gaps":[]})");
  EXPECT_EQ(claimed.keys()[19], "coverage");
  EXPECT_EQ(claimed.keys()[20], "content");
}

TEST(LayerEnvelope, ContentRule) {
  EXPECT_EQ(envelope(OJSON::object({{"clock_drift_method", OJSON::s("own")}, {"kind", OJSON::s("x")}}))
                .json(std::nullopt)["content"]
                ->compact(),
            R"({"clock_drift_method":"own","kind":"x"})");
  EXPECT_EQ(envelope(OJSON::array({OJSON::i(1)})).json(std::nullopt)["content"]->compact(), "[1]");
  // The stored envelope is left as it was.
  const auto e = envelope();
  (void)e.json(std::nullopt);
  EXPECT_EQ(e.content.compact(), R"({"kind":"pointer"})");
}

TEST(CoverageClaim, Json) {
  const CoverageClaim c{{{"a", "b"}}, {{"c", "d", "no-permission", std::nullopt}, {"e", "f", "excluded", "com.x"}}};
  EXPECT_EQ(
      c.json().compact(),
      R"({"spans":[{"start_utc":"a","end_utc":"b"}],"gaps":[{"start_utc":"c","end_utc":"d","reason":"no-permission"},{"start_utc":"e","end_utc":"f","reason":"excluded","bundle_id":"com.x"}]})");
  EXPECT_EQ((SourceBinding{"p", "b", "take_y"}).json().compact(),
            R"({"platform":"p","boundary_ref":"b","publisher_instance":"take_y"})");
}

TEST(LayerFile, CreatesFolderPayloadAndHeader) {
  TempDir dir;
  const std::string layers = dir / "layers";
  auto layer = LayerFile::create(layers, envelope(), "pointer.jsonl");
  ASSERT_TRUE(layer) << layer.error();
  const std::string folder = layers + "/" + envelope().folderName();
  EXPECT_EQ((*layer)->dir(), folder);
  EXPECT_TRUE(fs::exists(folder + "/pointer.jsonl"));
  const auto header = readFile(folder + "/layer.json");
  EXPECT_EQ(header, envelope().json(std::nullopt).pretty() + "\n");
  // The indented text ends without a line break; the file adds exactly one.
  const std::string pretty = envelope().json(std::nullopt).pretty();
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), std::count(pretty.begin(), pretty.end(), '\n') + 1);
  EXPECT_EQ(header.substr(header.size() - 2), "}\n");
  EXPECT_EQ(header.substr(0, 24), "{\n  \"$schema_version\": 1");

  ASSERT_TRUE((*layer)->log().append(OJSON::object({{"t", OJSON::s("a\nb")}})));
  // The folder exists already: accepted, and the payload is appended to.
  auto again = LayerFile::create(layers, envelope(), "pointer.jsonl");
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->log().append(OJSON::i(2)));
  EXPECT_EQ(readFile(folder + "/pointer.jsonl"), "{\"t\":\"a\\nb\"}\n2\n");

  // Rewritten with a coverage claim at the end of the take.
  ASSERT_TRUE(envelope().write(folder, CoverageClaim{{{"s", "e"}}, {}}));
  EXPECT_NE(readFile(folder + "/layer.json").find("\"coverage\""), std::string::npos);
}

TEST(LayerFile, CreationFailures) {
  TempDir dir;
  // A file where the layers directory should be.
  writeFile(dir / "layers", "x");
  EXPECT_FALSE(LayerFile::create(dir / "layers", envelope(), "pointer.jsonl"));
  // A directory where the payload file should be.
  const std::string layers = dir / "ok";
  fs::create_directories(layers + "/" + envelope().folderName() + "/pointer.jsonl");
  const auto r = LayerFile::create(layers, envelope(), "pointer.jsonl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain, "POSIX");
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(r.error().description,
            "open " + layers + "/" + envelope().folderName() + "/pointer.jsonl: " + std::strerror(EISDIR));
}

TEST(NDJSONAppender, CountsBatchesAndCloses) {
  TempDir dir;
  const std::string path = dir / "rows.jsonl";
  writeFile(path, "{\"old\":1}\n");
  auto a = NDJSONAppender::open(path);
  ASSERT_TRUE(a);
  auto& app = **a;
  ASSERT_TRUE(app.append(std::span<const OJSON>{}));
  EXPECT_EQ(app.rowsWritten(), 0);
  const OJSON rows[] = {OJSON::i(1), OJSON::object({{"s", OJSON::s("x\r\ny")}})};
  ASSERT_TRUE(app.append(rows));
  EXPECT_EQ(app.rowsWritten(), 2);
  EXPECT_EQ(app.bytesWritten(), static_cast<int64_t>(std::string("1\n{\"s\":\"x\\r\\ny\"}\n").size()));
  EXPECT_EQ(readFile(path), "{\"old\":1}\n1\n{\"s\":\"x\\r\\ny\"}\n");
  EXPECT_TRUE(app.sync());
  app.closeFile();
  EXPECT_FALSE(app.sync());
  const auto closed = app.append(OJSON::i(3));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), (LayerError{"NDJSONAppender", 1, "closed"}));
  EXPECT_EQ(app.rowsWritten(), 2);
}

TEST(NDJSONAppender, AFailedWriteLeavesNoTornLine) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto a = NDJSONAppender::open("/dev/full");
  ASSERT_TRUE(a);
  const auto r = (*a)->append(OJSON::s("row"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain, "POSIX");
  EXPECT_EQ(r.error().code, ENOSPC);
  EXPECT_EQ(r.error().description, std::string("write full: ") + std::strerror(ENOSPC));
  EXPECT_EQ((*a)->rowsWritten(), 0);
  EXPECT_EQ((*a)->bytesWritten(), 0);
}

// A batch that fails half way (the file size limit cuts it) is cut back to the last whole line, so
// the next batch starts on a line of its own; rows another appender of the payload added in the
// meantime stay.
TEST(NDJSONAppender, PartialBatchIsCutBack) {
  TempDir dir;
  const std::string path = dir / "rows.jsonl";
  auto a = NDJSONAppender::open(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->append(OJSON::s("first")));
  auto other = NDJSONAppender::open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->append(OJSON::s("other")));
  const auto before = readFile(path);
  const std::string big(4096, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a child, so the limit and its signal stay there: cap the file a little past its end.
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = before.size() + 100;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto r = (*a)->append(OJSON::s(big));
    ::_exit(!r && r.error().code == EFBIG && (*a)->rowsWritten() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path), before);
  ASSERT_TRUE((*a)->append(OJSON::s("next")));
  EXPECT_EQ(readFile(path), "\"first\"\n\"other\"\n\"next\"\n");
}

TEST(AtomicFile, ReplacesWholeAndFailsCleanly) {
  TempDir dir;
  const std::string target = dir / "layer.json";
  writeFile(target, "old");
  // A stale temporary of this process is replaced, not followed.
  const std::string tmp = dir / (".layer.json.tmp-" + std::to_string(::getpid()));
  writeFile(tmp, "stale");
  ASSERT_TRUE(AtomicFile::write("new\n", target));
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_FALSE(fs::exists(tmp));

  // A directory at the target: the rename fails, the temporary is removed.
  const std::string asDir = dir / "dir.json";
  fs::create_directory(asDir);
  const auto r = AtomicFile::write("x", asDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain, "POSIX");
  EXPECT_EQ(r.error().description.rfind("rename " + asDir + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(asDir));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A file where the folder should be: the temporary cannot be created.
  writeFile(dir / "plain", "x");
  const auto c = AtomicFile::write("x", dir / "plain/layer.json");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), (LayerError{"AtomicFile", 1,
                                   "create " + (dir / "plain") + "/.layer.json.tmp-" + std::to_string(::getpid())}));

  // A link planted at the temporary name is removed, never written through.
  const std::string victim = dir / "victim";
  writeFile(victim, "keep");
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(AtomicFile::write("v2\n", target));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(target), "v2\n");
}

}  // namespace
}  // namespace tal::screen
