// Kernel compilation against the stand-in SDK: the exact argument vectors, the cache entry and
// its key, cache hits and partial entries, tool failures and their texts, the log events, and the
// small text helpers (wait statuses, lossy paths, cache root).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "elf/kernel_cache.h"
#include "elf/toolchain.h"
#include "support/file.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/text.h"
#include "tests/elf/stand_in_sdk.h"
#include "tests/testkit/log_recorder.h"
#include "tests/testkit/run_process.h"
#include "tools/sample_objects.h"

namespace {

namespace fs = std::filesystem;
using kiv_elf::ElfError;
using kiv_elf::KernelArtifact;
using kiv_elf::Toolchain;
using Calls = std::vector<std::vector<std::string>>;
using kiv_testkit::read_text;

// Sets environment variables for the test's lifetime and restores what was there.
class ScopedEnv {
 public:
  // Restores every name passed to set to what it held before the first set call: the old value is
  // put back if there was one, and the name is removed if it was unset. Names are independent, so
  // the map's alphabetical order does no harm.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Only the first call for a name records the original value, so setting a name twice and then
  // destroying the object brings back the value from before the test, not the one in between. A
  // nullopt value unsets the name.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The string getenv returns may be overwritten by a later setenv, so it is copied into a
      // std::string at once.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  // Maps each name to the value it had before it was first set; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A failing ASSERT in this void helper returns only from the helper; the calling test keeps
// running and is still marked failed.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  // The first timespec is the access time and the second the modification time. Flag 0 follows
  // symbolic links, so a link's target is touched.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Members are initialised in declaration order. root needs scratch, sdk is built under root, and
// toolchain needs sdk.dir(). env comes last, so it is destroyed first and the environment is
// restored before the scratch directory goes.
class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KIV_KERNEL_CACHE", (root / "cache").string());
    env.set("KIV_STAND_IN_LOG", sdk.log().string());
    env.set("KIV_STAND_IN_TAMC", std::nullopt);
    env.set("KIV_STAND_IN_EXTRACT", std::nullopt);
    fs::create_directories(root / "src");
    // The source is the three bytes k(). The container text and the hand-built cache key below
    // depend on them.
    ASSERT_TRUE(kiv_support::write_file(source.string(), std::vector<uint8_t>{'k', '(', ')'}).ok());
  }

  // Compiles the fixture source under the name conv into root/out. Empty flags get the default
  // optimisation, as the argument-vector cases show.
  kiv_support::Result<KernelArtifact, ElfError> compile(std::vector<std::string> flags = {}) {
    return toolchain.compile(source, root / "out", "conv", flags);
  }
  // Removing the log makes calls() report only later calls. A missing log opens as a failed stream
  // and reads as no calls.
  void clear_calls() { fs::remove(sdk.log()); }

  kiv_testkit::TempDir scratch;
  fs::path root{scratch.path()};
  kiv_stand_in::StandInSdk sdk{root / "sdk"};
  fs::path source{root / "src" / "conv.c"};
  Toolchain toolchain = Toolchain::from_sdk(sdk.dir());
  ScopedEnv env;
};

// from_sdk only joins paths; /opt/tamber need not exist. The target defaults to kiv21.
TEST_F(ToolchainTest, FromSdkJoinsThePaths) {
  const Toolchain t = Toolchain::from_sdk("/opt/tamber");
  EXPECT_EQ(t.tamc, "/opt/tamber/bin/tamc");
  EXPECT_EQ(t.tam_objdump, "/opt/tamber/bin/tam-objdump");
  EXPECT_EQ(t.target, "kiv21");
}

// -O2 is put first only when the flags have no -O option of their own. Flags with shell
// metacharacters pass through as single arguments.
TEST_F(ToolchainTest, RunsTheThreeStepsWithExactArgumentVectors) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> optimisation_and_flags;
  } cases[] = {
      {{}, {"-O2"}},
      {{"-O1", "-g"}, {"-O1", "-g"}},
      {{"-g", "-Os"}, {"-g", "-Os"}},
      {{"-O2"}, {"-O2"}},
      {{"-DNAME=a b;$(x)", "-I", "odd dir/'q'"}, {"-O2", "-DNAME=a b;$(x)", "-I", "odd dir/'q'"}},
  };
  // Every case has its own key, even {} and {"-O2"}, so no case is a cache hit and each runs all
  // three tools.
  for (const Case& c : cases) {
    clear_calls();
    const auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact.ok()) << artifact.error().message();
    // The expected tamc vector is the target option, then optimisation and flags as given, then
    // the source, -o and the container.
    std::vector<std::string> tamc{"tamc", "--target", "kiv21"};
    tamc.insert(tamc.end(), c.optimisation_and_flags.begin(), c.optimisation_and_flags.end());
    // The container is written under a temporary name in the entry, renamed into place after.
    const Calls calls = sdk.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The temporary container name is read back from tamc's last argument, the path after -o.
    const fs::path container = calls[0].back();
    EXPECT_EQ(container.parent_path(), artifact->tb.parent_path());
    EXPECT_TRUE(container.filename().string().starts_with(".")) << container;
    EXPECT_TRUE(container.filename().string().ends_with(".kernel.tb")) << container;
    tamc.insert(tamc.end(), {source.string(), "-o", container.string()});
    EXPECT_EQ(calls, (Calls{tamc,
                            {"tam-objdump", "extract", "kiv21", container.string()},
                            {"tam-objdump", "metadata", "kiv21", container.string()}}));
    // After success the temporary is gone, renamed into place as kernel.tb.
    EXPECT_FALSE(fs::exists(container));

    // The entry: three files in a directory named by 64 hex digits under the cache root.
    const fs::path entry = artifact->tb.parent_path();
    EXPECT_EQ(entry.parent_path(), root / "cache");
    EXPECT_EQ(entry.filename().string().size(), 64u);
    EXPECT_EQ(artifact->object, entry / "kernel.o");
    EXPECT_EQ(artifact->metadata, entry / "kernel.json");
    EXPECT_EQ(artifact->tb.filename(), "kernel.tb");
    EXPECT_EQ(read_text(artifact->tb), "TAMC-CONTAINER kiv21\nk()");
    EXPECT_EQ(*kiv_support::read_file(artifact->object.string()),
              kiv_fixtures::sample_kernel_object());
    EXPECT_EQ(read_text(artifact->metadata), "{\"target\":\"kiv21\",\"kernel\":\"kernel.o\"}\n");
  }
  // The output directory is created and left empty.
  EXPECT_TRUE(fs::is_directory(root / "out"));
  // The artifact files live only in the cache entry; the output directory is made but gets
  // nothing.
  EXPECT_TRUE(fs::is_empty(root / "out"));
}

// The name holds a space, a semicolon, a command substitution, both quote kinds and a glob. Index
// 4 of tamc's argv is the source: tamc, --target, kiv21, -O2, source.
TEST_F(ToolchainTest, SourcePathReachesTheCompilerAsOneArgument) {
  const fs::path odd = root / "src" / "a b;$(touch x)'\"*.c";
  fs::copy_file(source, odd);
  const auto artifact = toolchain.compile(odd, root / "out", "odd", {});
  ASSERT_TRUE(artifact.ok()) << artifact.error().message();
  ASSERT_FALSE(sdk.calls().empty());
  EXPECT_EQ(sdk.calls()[0][4], odd.string());
}

// Text fields such as name and target are logged quoted, while paths such as source are logged
// bare.
TEST_F(ToolchainTest, CompileLogsAtInfoAndACacheHitRunsNoToolAndLogsAtDebug) {
  kiv_support::log::ScopedRecorder recorder;
  const auto first = compile();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(recorder.events().size(), 2u);
  const auto& compiling = recorder.events()[0];
  EXPECT_EQ(compiling.level, kiv_support::log::Level::Info);
  EXPECT_EQ(compiling.target, "kiv_elf");
  EXPECT_EQ(compiling.message, "compiling kernel");
  EXPECT_EQ(compiling.field("source"), source.string());
  EXPECT_EQ(compiling.field("name"), "\"conv\"");
  EXPECT_EQ(compiling.field("target"), "\"kiv21\"");
  const auto& created = recorder.events()[1];
  EXPECT_EQ(created.level, kiv_support::log::Level::Info);
  EXPECT_EQ(created.message, "kernel artifact created");
  EXPECT_EQ(created.field("object"), first->object.string());
  EXPECT_EQ(created.field("metadata"), first->metadata.string());

  // With the log cleared, any call recorded after this point would mean the cached entry was not
  // used.
  clear_calls();
  const auto second = compile();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->object, first->object);
  EXPECT_TRUE(sdk.calls().empty()) << "a cache hit runs no tool";
  ASSERT_EQ(recorder.events().size(), 3u);
  const auto& hit = recorder.events()[2];
  EXPECT_EQ(hit.level, kiv_support::log::Level::Debug);
  EXPECT_EQ(hit.message, "using cached kernel artifact");
  EXPECT_EQ(hit.field("source"), source.string());
  EXPECT_EQ(hit.field("name"), "\"conv\"");
}

// From the second case on, the first compile is a hit, because the previous case left a whole
// entry behind.
TEST_F(ToolchainTest, APartialEntryIsCompiledAgain) {
  struct Case {
    const char* what;
    void (*damage)(const KernelArtifact&);
  } cases[] = {
      {"empty object", [](const KernelArtifact& a) { fs::resize_file(a.object, 0); }},
      {"no metadata", [](const KernelArtifact& a) { fs::remove(a.metadata); }},
      {"no container", [](const KernelArtifact& a) { fs::remove(a.tb); }},
      {"object is a directory",
       [](const KernelArtifact& a) {
         fs::remove(a.object);
         fs::create_directory(a.object);
       }},
  };
  for (const Case& c : cases) {
    const auto first = compile();
    ASSERT_TRUE(first.ok()) << first.error().message();
    c.damage(*first);
    clear_calls();
    // Only the last case leaves a directory where the object belongs.
    if (fs::is_directory(first->object)) {
      // Not a regular file, so not a hit; creating the object file then fails.
      const auto again = compile();
      ASSERT_FALSE(again.ok()) << c.what;
      // The directory occupies kernel.o's name, so creating the object fails with the OS error. It
      // is removed afterwards to restore the layout.
      EXPECT_EQ(again.error().message(), "I/O error: Is a directory (os error 21)") << c.what;
      fs::remove(first->object);
      continue;
    }
    const auto again = compile();
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error().message();
    EXPECT_EQ(sdk.calls().size(), 3u) << c.what;
    // inspect checks the rebuilt entry as a whole.
    EXPECT_TRUE(again->inspect().ok()) << c.what;
  }
}

// The call counts show where each failure stops. A failing tamc stops after 1 call and a failing
// extract after 2. An empty object is rejected only after all 3 tools ran, so the object is
// checked after the metadata step.
TEST_F(ToolchainTest, FailingToolsEndTheCompileWithTheirStatus) {
  struct Case {
    const char* knob;
    const char* value;
    std::string message;
    size_t calls;
  } cases[] = {
      {"KIV_STAND_IN_TAMC", "fail", "tool failed: tamc exited with exit status: 1", 1},
      {"KIV_STAND_IN_TAMC", "kill", "tool failed: tamc exited with signal: 9 (SIGKILL)", 1},
      {"KIV_STAND_IN_EXTRACT", "fail",
       "tool failed: tam-objdump extract exited with exit status: 3", 2},
      {"KIV_STAND_IN_EXTRACT", "empty", "link error: kernel object is not little-endian ELF32", 3},
  };
  for (const Case& c : cases) {
    // Without removing the cache, the healthy entry from the previous case would be a hit and no
    // tool would run.
    fs::remove_all(root / "cache");
    clear_calls();
    env.set(c.knob, c.value);
    const auto failed = compile();
    ASSERT_FALSE(failed.ok()) << c.value;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(sdk.calls().size(), c.calls) << c.message;

    // The partial entry is not a hit: with the tools healthy again it compiles anew.
    env.set(c.knob, std::nullopt);
    clear_calls();
    ASSERT_TRUE(compile().ok());
    EXPECT_EQ(sdk.calls().size(), 3u);
  }
}

// Each failure here is an I/O error with the OS text, never a tool failure. Missing tools stop the
// key computation before any tool starts. A missing source or an output path under a regular file
// fails too. A tamc without execute bits fails when it is started.
TEST_F(ToolchainTest, MissingOrUnusableFilesAreIoErrors) {
  const std::string enoent = "I/O error: No such file or directory (os error 2)";
  // An SDK without tools makes a toolchain; the cache key cannot be computed.
  EXPECT_EQ(Toolchain::from_sdk(root / "nowhere")
                .compile(source, root / "out", "k", {})
                .error()
                .message(),
            enoent);
  EXPECT_EQ(toolchain.compile(root / "src" / "missing.c", root / "out", "k", {}).error().message(),
            enoent);

  ASSERT_TRUE(kiv_support::write_file((root / "file").string(), std::vector<uint8_t>{1}).ok());
  EXPECT_EQ(toolchain.compile(source, root / "file" / "out", "k", {}).error().message(),
            "I/O error: Not a directory (os error 20)");

  fs::permissions(sdk.dir() / "bin" / "tamc", fs::perms::owner_read | fs::perms::owner_write);
  const auto not_startable = compile();
  ASSERT_FALSE(not_startable.ok());
  EXPECT_EQ(not_startable.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(not_startable.error().message(), "I/O error: Permission denied (os error 13)");
}

// ---- the cache key -----------------------------------------------------------------------------

void feed_identity(kiv_support::Sha256& digest, const fs::path& tool) {
  // fs::canonical resolves links, so a tool reached through a link is hashed by its target's path.
  // It throws if the tool is missing.
  const fs::path canonical = fs::canonical(tool);
  struct stat st {};
  ASSERT_EQ(::stat(canonical.c_str(), &st), 0);
  // The path bytes go in with no length and no terminator. They are followed by 20 bytes: size as
  // 8 little-endian bytes, modification seconds as 8, nanoseconds as 4.
  digest.update(canonical.string());
  std::array<uint8_t, 20> numbers{};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A modification time before 1970 zeroes both parts. For example, -10 s and 500000000 ns give
  // twelve zero bytes.
  const uint64_t seconds = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  const uint32_t nanos = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint32_t>(st.st_mtim.tv_nsec);
  for (int i = 0; i < 8; ++i) numbers[i] = static_cast<uint8_t>(size >> (8 * i));
  for (int i = 0; i < 8; ++i) numbers[8 + i] = static_cast<uint8_t>(seconds >> (8 * i));
  for (int i = 0; i < 4; ++i) numbers[16 + i] = static_cast<uint8_t>(nanos >> (8 * i));
  digest.update(numbers);
}

// Two lowercase hex digits per byte. A 32-byte SHA-256 digest gives the 64-character entry name
// checked above.
std::string hex(const kiv_support::Digest& digest) {
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Builds the key by hand: a tag, the target with its NUL, the source with a NUL, each flag with
// its NUL, then the identities of tamc and tam-objdump. cached_artifact gives the entry paths here
// without any compile having run.
TEST_F(ToolchainTest, KeyIsTheDigestOfTheDocumentedBytes) {
  set_mtime(sdk.dir() / "bin" / "tamc", 1700000000, 123456789);
  set_mtime(sdk.dir() / "bin" / "tam-objdump", -10, 500000000);  // before 1970: zero
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-g", "-O3"}}) {
    kiv_support::Sha256 digest;
    digest.update(std::string_view("kiv-stack-kernel-cache-v1"));
    digest.update(std::string_view("kiv21\0", 6));
    digest.update(std::string_view("k()\0", 4));
    // With no flags the default is hashed without a NUL, unlike any given flag. So no flags and an
    // explicit -O2 hash different bytes.
    if (flags.empty()) digest.update(std::string_view("-O2"));
    for (const auto& flag : flags) digest.update(std::string_view(flag.c_str(), flag.size() + 1));
    feed_identity(digest, sdk.dir() / "bin" / "tamc");
    feed_identity(digest, sdk.dir() / "bin" / "tam-objdump");
    const auto artifact = toolchain.cached_artifact(source, flags);
    ASSERT_TRUE(artifact.ok()) << artifact.error().message();
    EXPECT_EQ(artifact->object, root / "cache" / hex(digest.finish()) / "kernel.o");
  }
}

// Each key below differs from the base {"-g","-O1"} in exactly one input. Changed inputs are put
// back before the next key.
TEST_F(ToolchainTest, KeyChangesWithEveryInput) {
  const fs::path tamc = sdk.dir() / "bin" / "tamc";
  const fs::path objdump = sdk.dir() / "bin" / "tam-objdump";
  set_mtime(tamc, 1700000000, 0);
  set_mtime(objdump, 1650000000, 0);
  // The tools reached through symbolic links into one of two installations.
  kiv_stand_in::StandInSdk other(root / "other");
  const fs::path linked = root / "linked";
  fs::create_directories(linked / "bin");
  fs::create_symlink(tamc, linked / "bin" / "tamc");
  fs::create_symlink(objdump, linked / "bin" / "tam-objdump");
  const Toolchain through_links = Toolchain::from_sdk(linked);

  const auto key = [&](const Toolchain& t, std::vector<std::string> flags) {
    const auto artifact = t.cached_artifact(source, flags);
    EXPECT_TRUE(artifact.ok()) << artifact.error().message();
    // A failed lookup gives an empty key, after the EXPECT above has reported the failure.
    return artifact.ok() ? artifact->tb.parent_path().filename().string() : "";
  };
  const std::string base = key(toolchain, {"-g", "-O1"});
  EXPECT_EQ(key(toolchain, {"-g", "-O1"}), base) << "the key is stable";
  EXPECT_EQ(key(through_links, {"-g", "-O1"}), base) << "links hash their resolved path";

  std::map<std::string, std::string> keys;
  keys["flag order"] = key(toolchain, {"-O1", "-g"});
  keys["no flags"] = key(toolchain, {});
  keys["-O2 given"] = key(toolchain, {"-O2"});
  Toolchain other_target = toolchain;
  other_target.target = "kiv22";
  keys["target"] = key(other_target, {"-g", "-O1"});
  // A one-byte change to the source. The next write restores k() so later keys isolate their own
  // change.
  ASSERT_TRUE(kiv_support::write_file(source.string(), std::vector<uint8_t>{'k', '(', '('}).ok());
  keys["source byte"] = key(toolchain, {"-g", "-O1"});
  ASSERT_TRUE(kiv_support::write_file(source.string(), std::vector<uint8_t>{'k', '(', ')'}).ok());
  // A single nanosecond of modification time is enough to change the key.
  set_mtime(tamc, 1700000000, 1);
  keys["touched tamc"] = key(toolchain, {"-g", "-O1"});
  set_mtime(tamc, 1700000000, 0);
  set_mtime(objdump, 1650000001, 0);
  keys["touched tam-objdump"] = key(toolchain, {"-g", "-O1"});
  set_mtime(objdump, 1650000000, 0);
  fs::remove(linked / "bin" / "tamc");
  fs::create_symlink(other.dir() / "bin" / "tamc", linked / "bin" / "tamc");
  set_mtime(other.dir() / "bin" / "tamc", 1700000000, 0);  // same size and time, other path
  keys["re-pointed link"] = key(through_links, {"-g", "-O1"});

  // All keys must also differ from one another, not only from the base, hence the count of keys
  // plus one.
  std::set<std::string> distinct{base};
  for (const auto& [what, k] : keys) {
    EXPECT_NE(k, base) << what;
    distinct.insert(k);
  }
  EXPECT_EQ(distinct.size(), keys.size() + 1) << "every change gives a key of its own";
}

// ---- helpers -----------------------------------------------------------------------------------

TEST(KernelCacheRoot, FollowsTheEnvironmentInOrder) {
  // The lookup order is KIV_KERNEL_CACHE taken verbatim, even when relative; then
  // XDG_CACHE_HOME/kiv-veded/kernels; then HOME/.cache/kiv-veded/kernels; then
  // TMPDIR/kiv-stack-kernels; then /tmp/kiv-stack-kernels.
  struct Case {
    std::optional<std::string> kiv, xdg, home, tmpdir;
    std::string root;
  } cases[] = {
      {"rel/cache", "/x", "/h", "/t", "rel/cache"},
      // An empty value counts as unset, as the XDG base directory convention has it: it would
      // otherwise put the cache under the current directory.
      {"", "/x", "/h", "/t", "/x/kiv-veded/kernels"},
      {"", "", "/h", "/t", "/h/.cache/kiv-veded/kernels"},
      {std::nullopt, "", "", "/t", "/t/kiv-stack-kernels"},
      {std::nullopt, std::nullopt, "", "", "/tmp/kiv-stack-kernels"},
      {std::nullopt, "/x", "/h", "/t", "/x/kiv-veded/kernels"},
      {std::nullopt, std::nullopt, "/h", "/t", "/h/.cache/kiv-veded/kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/kiv-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/kiv-stack-kernels"},
  };
  for (const Case& c : cases) {
    // A fresh ScopedEnv per case restores all four variables before the next case, so nullopt
    // really means unset.
    ScopedEnv env;
    env.set("KIV_KERNEL_CACHE", c.kiv);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(kiv_elf::kernel_cache_root().string(), c.root);
  }
}

// W_EXITCODE builds raw wait statuses. Exit code 0 still reads as an exit status, and the core
// flag appends "(core dumped)".
TEST(WaitStatus, ReadsAsThePlatformDescribesIt) {
  EXPECT_EQ(kiv_elf::describe_wait_status(W_EXITCODE(1, 0)), "exit status: 1");
  EXPECT_EQ(kiv_elf::describe_wait_status(W_EXITCODE(0, 0)), "exit status: 0");
  EXPECT_EQ(kiv_elf::describe_wait_status(W_EXITCODE(0, SIGKILL)), "signal: 9 (SIGKILL)");
  EXPECT_EQ(kiv_elf::describe_wait_status(W_EXITCODE(0, SIGSEGV) | WCOREFLAG),
            "signal: 11 (SIGSEGV) (core dumped)");
}

// Invalid bytes become U+FFFD, encoded EF BF BD. A lead byte that can never start a valid
// sequence, and each byte of an encoded surrogate, are replaced one by one.
TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/ascii.c", "plain/ascii.c"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},          // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead byte, stray continuation
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv_support::lossy_utf8(c.in), c.out) << c.in;
}

// Entry files appear whole or not at all: a compile that fails at any step leaves nothing under
// a final name (the earlier layout truncated each final file in place and left it cut off), and
// no temporary file either.
TEST_F(ToolchainTest, AFailedCompileLeavesNoFileInTheEntry) {
  // The key does not depend on the failure knobs, so every failing compile below uses this same
  // entry.
  const auto first = compile();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const fs::path entry = first->tb.parent_path();
  for (const char* value : {"fail", "empty"}) {
    // The knob stays set between iterations: "fail" stops at extract, and "empty" fails after
    // every tool ran.
    fs::remove_all(entry);
    env.set("KIV_STAND_IN_EXTRACT", value);
    ASSERT_FALSE(compile().ok()) << value;
    ASSERT_TRUE(fs::is_directory(entry)) << value;
    // The streamed path is evaluated only when the check fails, that is when the directory holds
    // something, so dereferencing the iterator is valid.
    EXPECT_TRUE(fs::is_empty(entry)) << value << ": " << fs::directory_iterator(entry)->path();
  }
}

// Writing an entry never follows a link: a link planted in place of an entry file is replaced,
// its target untouched, and an entry directory that is itself a link is refused.
TEST_F(ToolchainTest, PlantedLinksAreNeverFollowed) {
  const auto first = compile();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const fs::path entry = first->tb.parent_path();
  const fs::path victim = root / "victim";
  // The entry holds only the planted link, so the compile is a miss and must write every file. It
  // succeeds, the victim keeps its byte, and the name becomes a regular file.
  for (const char* name : {"kernel.o", "kernel.json", "kernel.tb"}) {
    ASSERT_TRUE(kiv_support::write_file(victim.string(), std::vector<uint8_t>{'v'}).ok());
    fs::remove_all(entry);
    fs::create_directories(entry);
    fs::create_symlink(victim, entry / name);
    const auto again = compile();
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().message();
    EXPECT_EQ(read_text(victim), "v") << name;
    EXPECT_FALSE(fs::is_symlink(entry / name)) << name;
  }
  fs::remove_all(entry);
  fs::create_directories(root / "elsewhere");
  // The entry directory itself is a link; the compile is refused and nothing reaches its target.
  fs::create_directory_symlink(root / "elsewhere", entry);
  const auto refused = compile();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "I/O error: Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// The fallback root below the system temporary directory is shared: an entry directory another
// user owns is neither served nor written. (Needs the right to give a directory away.)
TEST_F(ToolchainTest, AnEntryOwnedByAnotherUserIsRefused) {
  // Giving a directory to another user needs privilege, so unprivileged runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory another user owns";
  const auto first = compile();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const fs::path entry = first->tb.parent_path();
  ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
  const std::string refused =
      "I/O error: kernel cache entry " + entry.string() + " is owned by another user";
  // A complete entry is not served. After the object is removed, the miss is not written either,
  // and both fail with the same text.
  for (bool complete : {true, false}) {
    if (!complete) fs::remove(entry / "kernel.o");
    const auto again = compile();
    ASSERT_FALSE(again.ok()) << complete;
    EXPECT_EQ(again.error().message(), refused);
  }
}

}  // namespace
