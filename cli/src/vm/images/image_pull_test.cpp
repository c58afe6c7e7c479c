// The pull against the loopback registry with the fake oras and cosign on PATH: the order of
// the proofs, nothing written on a refusal, resuming, the zstd rules and the kept disk.

#include "cli/src/vm/images/image_pull.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_image.hpp"
#include "testing/image_fixture.hpp"
#include "testing/fake_registry.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeImage;
using testing::FakeRegistry;
using testing::FakeRegistryDir;
using testing::RegistryBehaviour;
using testing::TempDir;
using testing::TestCa;

std::string disk_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i % 251) + (i / 4096) % 3);
  return s;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PullTest : public ::testing::Test {
 protected:
  TestCa ca;
  TempDir tmp;
  FakeRegistry registry{ca};
  FakeRegistryDir fake{tmp.mkdir("oras")};
  std::filesystem::path root = tmp.mkdir("vms-root");
  std::filesystem::path docker_config = tmp.mkdir("login");
  StringWriter progress_out;
  testing::FakeClock clock;

  Env env(const std::string& path = ::tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin") {
    return Env({{"PATH", path}, {"FAKE_REGISTRY_DIR", fake.dir().string()}, {"SSL_CERT_FILE", ca.ca_path().string()}},
               "/");
  }

  FakeImage image(std::size_t size = 300000) {
    FakeImage img;
    img.qcow2 = disk_bytes(size, 'q');
    img.vhdx = disk_bytes(size + 17, 'v');
    return img;
  }

  PullRequest request(bool qcow2, std::optional<std::string> set = std::nullopt) {
    PullRequest r;
    r.root = root;
    r.reference = registry.host() + "/devvm/devvm-image";
    r.key_path = fake.public_key().string();
    r.variant = "ws2025-core";
    r.set = std::move(set);
    r.qcow2 = qcow2;
    return r;
  }

  std::expected<PullOutcome, CommandError> pull(const PullRequest& r, const Env& e, ProgressMode mode = ProgressMode::kJson) {
    LocalRunner runner(e);
    RegistryTools tools{runner, {{"DOCKER_CONFIG", docker_config.string()}}, false};
    HttpRegistryBlobs blobs(curl_client_factory(), e);
    BlobSource source{blobs, r.reference, docker_config.string()};
    return pull_image_disk(tools, source, r, ProgressTarget{mode, &progress_out, &clock});
  }

  // The partial files left in the variant's folder.
  std::vector<std::filesystem::path> partial_files() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(image_dir(root, "ws2025-core"), ec)) {
      if (entry.path().string().ends_with(".part")) found.push_back(entry.path());
    }
    return found;
  }

  std::string log(const char* name) {
    std::error_code ec;
    return std::filesystem::exists(fake.dir() / name, ec) ? file_text(fake.dir() / name) : "";
  }
};

TEST_F(PullTest, PullsVerifiesAndKeepsTheDiskOfEachKind) {
  FakeImage img = image();
  fake.publish(img, registry);
  for (bool qcow2 : {true, false}) {
    auto outcome = pull(request(qcow2), env());
    ASSERT_TRUE(outcome) << outcome.error().message;
    const DiskInfo& info = outcome->manifest.disk(qcow2);
    EXPECT_EQ(outcome->path, image_disk_path(root, "ws2025-core", qcow2, info.sha256));
    EXPECT_EQ(file_text(outcome->path), qcow2 ? img.qcow2 : img.vhdx);
    EXPECT_EQ(file_text(disk_marker_path(outcome->path)), info.sha256);
    auto perms = std::filesystem::status(outcome->path).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
    EXPECT_FALSE(outcome->skipped);
  }
  EXPECT_EQ(file_text(image_manifest_path(root, "ws2025-core")), img.manifest_json);
  // The signed digest is recorded beside the manifest, so that a plan can tell a published image
  // to be this one.
  EXPECT_EQ(read_pulled_image_digest(root, "ws2025-core"), img.digest);
  EXPECT_FALSE(std::filesystem::exists(pending_download_path(root, "ws2025-core")));
  for (const auto& entry : std::filesystem::directory_iterator(image_dir(root, "ws2025-core"))) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
  // Every oras and cosign run had the pull credential; the documents were fetched by digest.
  EXPECT_EQ(log("oras.log").find("DOCKER_CONFIG= "), std::string::npos);
  EXPECT_NE(log("oras.log").find("blob fetch --output - " + registry.host() + "/devvm/devvm-image@" + img.manifest_digest),
            std::string::npos);

  // Again: already there, nothing downloaded, the report says so.
  const std::uint64_t sent = registry.bytes_sent();
  auto again = pull(request(true), env());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(registry.bytes_sent(), sent);
  PullReport report = ensure_image_pulled(*again, "ws2025-core", std::nullopt, true);
  EXPECT_EQ(report.message, "ws2025-core already there: " + again->path.string() + "\n");
  EXPECT_EQ(report.data["disk"], "disk.qcow2");
  EXPECT_EQ(report.data["skipped"], true);
  EXPECT_EQ(report.data["requirements"], (json{{"min_memory_gib", 8}, {"min_vcpus", 4}}));
  EXPECT_EQ(report.data["superseded"], (json{{"freed", json::array()}, {"kept", json::array()}}));
}

TEST_F(PullTest, RefusalsInTheirOrderWriteNothing) {
  FakeImage signed_image = image();
  fake.publish(signed_image, registry);
  FakeImage unsigned_image = image();
  unsigned_image.tag = "ws2025-core-0000000000000000";
  unsigned_image.sign = false;
  unsigned_image.qcow2 += "another disk, so another digest";
  unsigned_image.manifest = nullptr;
  fake.publish(unsigned_image, registry);

  TempDir bin;
  const std::string fakes = ::tavrel::testing::source_dir() + "/testing/fake_programs/";
  std::filesystem::create_symlink(fakes + "cosign", bin.file("cosign"));
  TempDir only_oras;
  std::filesystem::create_symlink(fakes + "oras", only_oras.file("oras"));

  struct Case {
    const char* name;
    std::string path;
    std::function<void(PullRequest&)> change;
    int code;
    std::string message;
  };
  const std::string ref = registry.host() + "/devvm/devvm-image";
  std::vector<Case> cases = {
      {"no oras", bin.path().string() + ":/usr/bin:/bin", [](PullRequest&) {}, 6,
       "oras is not installed: the image cannot be fetched and verified"},
      {"no oras nor cosign", "/nonexistent", [](PullRequest&) {}, 6,
       "oras is not installed: the image cannot be fetched and verified"},
      {"no cosign", only_oras.path().string() + ":/usr/bin:/bin", [](PullRequest&) {}, 6,
       "cosign is not installed: the image cannot be fetched and verified"},
      {"no key", "", [](PullRequest& r) { r.key_path.clear(); }, 6, "no signing key is pinned to verify the image with"},
      {"unknown tag", "", [](PullRequest& r) { r.variant = "ws2099"; }, 7, "cannot resolve " + ref + ":ws2099: "},
      {"unsigned", "", [](PullRequest& r) { r.set = "0000000000000000"; }, 5, "the signature of " + ref + "@"},
  };
  for (const Case& c : cases) {
    PullRequest r = request(true);
    c.change(r);
    std::error_code ec;
    std::filesystem::remove(fake.dir() / "oras.log", ec);
    auto outcome = pull(r, c.path.empty() ? env() : env(c.path));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << c.name << ": " << outcome.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(root)) << c.name;
    EXPECT_EQ(log("oras.log").find("blob fetch"), std::string::npos) << c.name;
  }
}

// A file of the image that cannot be written fails the pull naming that file once.
TEST_F(PullTest, AFileThePullCannotWriteIsNamedOnce) {
  FakeImage img = image();
  fake.publish(img, registry);
  // The disk's marker is written last, once the disk itself is in place.
  const std::string marker = disk_marker_path(image_disk_path(root, "ws2025-core", true, testing::sha256_hex_of(img.qcow2))).filename().string();
  for (const std::string& file : {std::string("pending.json"), std::string("manifest.json"), marker}) {
    SCOPED_TRACE(file);
    std::filesystem::remove_all(root);
    const auto path = image_dir(root, "ws2025-core") / file;
    std::filesystem::create_directories(path / "in-the-way");
    auto outcome = pull(request(true), env());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    // The pending record is the image folder's bookkeeping: its failure names the folder first.
    const std::string folder = file == "pending.json" ? image_dir(root, "ws2025-core").string() + ": " : std::string();
    EXPECT_EQ(outcome.error().message, "cannot write " + folder + path.string() + ": Is a directory");
  }
}

TEST_F(PullTest, DocumentsMustMatchTheirDigestsAndTheSet) {
  FakeImage img = image();
  fake.publish(img, registry);
  // The OCI manifest's bytes changed after signing.
  {
    std::ofstream(fake.dir() / "blobs" / img.digest.substr(7), std::ios::app) << " ";
    auto outcome = pull(request(true), env());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Ruriva's manifest does not match its digest");
    EXPECT_EQ(outcome.error().code, 1);
  }
  fake.publish(img, registry);
  {
    std::ofstream(fake.dir() / "blobs" / img.manifest_digest.substr(7), std::ios::app) << " ";
    auto outcome = pull(request(true), env());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "manifest.json does not match its digest");
  }
  // A set image whose applications hash to another set.
  FakeImage set_image = image();
  set_image.tag = "ws2025-core-0123456789abcdef";
  fake.publish(set_image, registry);
  auto outcome = pull(request(true, "0123456789abcdef"), env());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message,
            "the image ws2025-core-0123456789abcdef carries other applications than its set: refusing it");
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST_F(PullTest, AnInterruptedDownloadResumesAndADamagedOneStartsOver) {
  FakeImage img = image(3'000'000);
  fake.publish(img, registry);
  RegistryBehaviour cut;
  cut.cut_after = 1'000'000;
  registry.set_behaviour(cut);
  auto first = pull(request(true), env());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, 7);
  EXPECT_TRUE(first.error().message.starts_with("the download of disk.qcow2 stopped at 0.0 GB of 0.0 GB: the download broke: "))
      << first.error().message;
  EXPECT_EQ(first.error().next, "run tavrel vm pull again: it resumes where it stopped");
  const auto disk = image_disk_path(root, "ws2025-core", true, testing::sha256_hex_of(img.qcow2));
  const auto partial = partial_disk_path(disk, true);
  ASSERT_TRUE(std::filesystem::exists(partial));
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  auto pending = json::parse(file_text(pending_download_path(root, "ws2025-core")));
  EXPECT_EQ(pending["command"], "tavrel vm pull --windows ws2025-core");
  EXPECT_EQ(pending["layer_size"], img.qcow2.size());

  registry.set_behaviour({});
  progress_out.clear();
  auto second = pull(request(true), env(), ProgressMode::kPlain);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(file_text(second->path), img.qcow2);
  EXPECT_TRUE(progress_out.text().starts_with("disk.qcow2: resuming at 0.0 GB of 0.0 GB\n")) << progress_out.text();
  EXPECT_EQ(registry.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");

  // Damaged bytes in a partial file: thrown away once, downloaded from 0.
  ASSERT_TRUE(prune_image(root, "ws2025-core"));
  std::filesystem::create_directories(disk.parent_path());
  std::ofstream(partial, std::ios::binary) << std::string(5000, 'X');
  const std::size_t before = registry.requests().size();
  auto third = pull(request(true), env());
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(file_text(third->path), img.qcow2);
  auto log = registry.requests();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].header("range"), "bytes=5000-");
  EXPECT_FALSE(log[before + 1].header("range"));
}

// The Hyper-V disk is decoded while its layer downloads: a download that breaks leaves only the
// layer's partial file, which is what a resume reads, and both a resume and a start over from
// damaged bytes decode the whole layer again.
TEST_F(PullTest, AHyperVDiskDecodedDuringTheDownloadResumesFromTheLayerAlone) {
  FakeImage img = image(3'000'000);
  img.vhdx_blob = testing::zstd_frame(img.vhdx);
  fake.publish(img, registry);
  RegistryBehaviour cut;
  cut.cut_after = img.vhdx_blob->size() / 2;
  registry.set_behaviour(cut);
  ASSERT_FALSE(pull(request(false), env()));
  const auto disk = image_disk_path(root, "ws2025-core", false, testing::sha256_hex_of(img.vhdx));
  const auto layer_part = partial_disk_path(disk, false);
  ASSERT_TRUE(std::filesystem::exists(layer_part));
  EXPECT_GT(std::filesystem::file_size(layer_part), 0u);
  EXPECT_FALSE(std::filesystem::exists(disk.string() + ".part"));

  registry.set_behaviour({});
  auto resumed = pull(request(false), env());
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(file_text(resumed->path), img.vhdx);

  ASSERT_TRUE(prune_image(root, "ws2025-core"));
  std::filesystem::create_directories(disk.parent_path());
  std::ofstream(layer_part, std::ios::binary) << std::string(5000, 'X');
  auto over = pull(request(false), env());
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(file_text(over->path), img.vhdx);
}

TEST_F(PullTest, ChecksAfterTheDownload) {
  // A decoded disk one byte off the manifest: both hashes and sizes named, no partial file.
  FakeImage img = image();
  fake.publish(img, registry);
  img.manifest["disks"]["vhdx"]["size"] = img.vhdx.size() + 1;
  fake.publish(img, registry);
  auto outcome = pull(request(false), env());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "disk.vhdx does not match its digest and the manifest: SHA-256 " +
                                         testing::sha256_hex_of(img.vhdx) + " and " + std::to_string(img.vhdx.size()) +
                                         " bytes, expected " + testing::sha256_hex_of(img.vhdx) + " and " +
                                         std::to_string(img.vhdx.size() + 1) + " bytes");
  EXPECT_EQ(outcome.error().next, "run tavrel vm pull again; if it repeats, tell corvexa");
  for (const auto& entry : std::filesystem::directory_iterator(image_dir(root, "ws2025-core"))) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
  // Its partial file is gone, so the pending record went with it.
  EXPECT_FALSE(std::filesystem::exists(pending_download_path(root, "ws2025-core")));
}

TEST_F(PullTest, ZstdWindowLimitAndBytesAfterTheLastFrame) {
  // Bytes after the last frame are hashed with the blob: the layer digest covers them.
  FakeImage trailing = image();
  trailing.vhdx_blob = testing::zstd_frame(trailing.vhdx.substr(0, 100000)) +
                       testing::zstd_frame(trailing.vhdx.substr(100000)) + "not zstd at all";
  fake.publish(trailing, registry);
  auto ok = pull(request(false), env());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(file_text(ok->path), trailing.vhdx);

  // A frame that needs a window over 2^27 is refused.
  TempDir other;
  root = other.mkdir("r");
  FakeImage wide = image();
  wide.vhdx = disk_bytes(1u << 20, 'w');
  wide.vhdx_blob = testing::zstd_frame(wide.vhdx, 28);
  wide.manifest = nullptr;
  fake.publish(wide, registry);
  auto refused = pull(request(false), env());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "disk.vhdx does not match its digest and the manifest: it could not be read and decoded ("))
      << refused.error().message;
}

TEST_F(PullTest, NothingPastTheSignedSizes) {
  // A body that runs past the layer's size is read only up to it: what the signed size covers
  // is checked and kept, nothing past it is read or written.
  FakeImage img = image();
  fake.publish(img, registry);
  registry.add_blob(img.qcow2_digest, img.qcow2 + std::string(64u << 20, 'x'));
  auto longer = pull(request(true), env());
  ASSERT_TRUE(longer) << longer.error().message;
  EXPECT_EQ(file_text(longer->path), img.qcow2);
  EXPECT_LT(registry.bytes_sent(), img.qcow2.size() + (32u << 20));
  EXPECT_EQ(partial_files(), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(std::filesystem::exists(pending_download_path(root, "ws2025-core")));
  ASSERT_TRUE(prune_image(root, "ws2025-core"));

  // A signed blob that decodes to more than the manifest's disk size stops at that size.
  FakeImage bomb = image();
  bomb.vhdx_blob = testing::zstd_frame(bomb.vhdx + std::string(64u << 20, '\0'));
  fake.publish(bomb, registry);
  auto decoded = pull(request(false), env());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message,
            "disk.vhdx does not match its digest and the manifest: it could not be read and decoded (it decodes to "
            "more than the manifest's " +
                std::to_string(bomb.vhdx.size()) + " bytes)");
  for (const auto& entry : std::filesystem::directory_iterator(image_dir(root, "ws2025-core"))) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  }
}

TEST_F(PullTest, ARegistryThatPromisesOrHoldsMoreThanTheSignedSizeIsNotWaitedOn) {
  FakeImage img = image();
  fake.publish(img, registry);
  struct Case {
    const char* what;
    RegistryBehaviour behaviour;
    bool pulls;
  };
  RegistryBehaviour inflated;
  inflated.announced_length = std::uint64_t{1} << 50;
  RegistryBehaviour held;
  held.hold_open_at_end = true;
  for (const Case& c : {Case{"a Content-Length of 2^50", inflated, false}, Case{"a body held open after the blob", held, true}}) {
    SCOPED_TRACE(c.what);
    registry.set_behaviour(c.behaviour);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = pull(request(true), env());
    // Far below the minute a silent registry is given before the transfer counts as stalled.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (c.pulls) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(file_text(outcome->path), img.qcow2);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 1);
      EXPECT_EQ(outcome.error().message, "the registry announced " + std::to_string(std::uint64_t{1} << 50) +
                                             " bytes of disk.qcow2 where the image's signed size leaves " +
                                             std::to_string(img.qcow2.size()) + ": refusing it");
      EXPECT_EQ(partial_files(), std::vector<std::filesystem::path>{});
    }
  }
}

TEST_F(PullTest, NothingIsWrittenThroughALinkInTheImageFolder) {
  FakeImage img = image();
  fake.publish(img, registry);
  const std::string qcow2_sha = testing::sha256_hex_of(img.qcow2);
  const std::string vhdx_sha = testing::sha256_hex_of(img.vhdx);
  const auto qcow2_disk = image_disk_path(root, "ws2025-core", true, qcow2_sha);
  const auto vhdx_disk = image_disk_path(root, "ws2025-core", false, vhdx_sha);
  struct Case {
    const char* what;
    bool qcow2;
    std::filesystem::path name;  // what stands in the folder in place of a file of the pull's
    bool symbolic;
    bool marked;                 // the disk's marker is there as well
  };
  const Case cases[] = {
      {"partial download, symbolic link", true, partial_disk_path(qcow2_disk, true), true, false},
      {"partial download, hard link", true, partial_disk_path(qcow2_disk, true), false, false},
      {"decoded partial disk, symbolic link", false, std::filesystem::path(vhdx_disk.string() + ".part"), true, false},
      {"disk with its marker, symbolic link", true, qcow2_disk, true, true},
      {"disk with its marker, hard link", true, qcow2_disk, false, true},
  };
  TempDir elsewhere;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(image_dir(root, "ws2025-core"), ec);
    std::filesystem::create_directories(image_dir(root, "ws2025-core"));
    // A file outside the store that the person may write; for the disk it even holds the disk's bytes.
    const std::string outside_bytes = c.marked ? img.qcow2 : std::string("the person's own file");
    const auto outside = elsewhere.write(std::string("outside-") + (c.symbolic ? "s" : "h"), outside_bytes, 0644);
    if (c.symbolic) std::filesystem::create_symlink(outside, c.name);
    else std::filesystem::create_hard_link(outside, c.name);
    if (c.marked) std::ofstream(disk_marker_path(qcow2_disk)) << qcow2_sha;

    auto outcome = pull(request(c.qcow2), env());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->skipped);
    EXPECT_EQ(file_text(outside), outside_bytes);
    EXPECT_NE(std::filesystem::status(outside).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    const auto status = std::filesystem::symlink_status(outcome->path);
    EXPECT_TRUE(std::filesystem::is_regular_file(status));
    EXPECT_EQ(std::filesystem::hard_link_count(outcome->path), 1u);
    EXPECT_EQ(file_text(outcome->path), c.qcow2 ? img.qcow2 : img.vhdx);
    std::filesystem::remove(outside);
  }
}

TEST_F(PullTest, ADiskKeptWithoutItsMarkerIsCheckedNotDownloadedAgain) {
  // A pull killed between keeping the disk and writing its marker: the next pull hashes the disk
  // it finds instead of downloading it all again, and replaces one that is not the manifest's.
  FakeImage img = image();
  fake.publish(img, registry);
  const std::string sha = testing::sha256_hex_of(img.qcow2);
  const auto disk = image_disk_path(root, "ws2025-core", true, sha);
  struct Case {
    const char* what;
    std::string bytes;
    bool downloads;
  };
  std::string damaged = img.qcow2;
  damaged[100] ^= 1;
  for (const Case& c : {Case{"the manifest's disk", img.qcow2, false}, Case{"another disk of its size", damaged, true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(disk.parent_path());
    std::error_code ec;
    std::filesystem::permissions(disk, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    std::ofstream(disk, std::ios::binary | std::ios::trunc) << c.bytes;
    std::filesystem::permissions(disk, std::filesystem::perms::owner_read);
    std::filesystem::remove(disk_marker_path(disk), ec);
    const std::uint64_t sent = registry.bytes_sent();
    auto outcome = pull(request(true), env());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->skipped, !c.downloads);
    EXPECT_EQ(registry.bytes_sent() > sent, c.downloads);
    EXPECT_EQ(file_text(disk), img.qcow2);
    EXPECT_EQ(file_text(disk_marker_path(disk)), sha);
  }
}

TEST_F(PullTest, APullChecksTheRoomItNeedsBeforeItDownloads) {
  FakeImage img = image();
  img.vhdx_blob = testing::zstd_frame(img.vhdx);
  fake.publish(img, registry);
  struct Case {
    bool qcow2;
    std::uint64_t needed;
  };
  for (const Case& c : {Case{true, img.qcow2.size()}, Case{false, img.vhdx_blob->size() + img.vhdx.size()}}) {
    SCOPED_TRACE(c.qcow2);
    PullRequest r = request(c.qcow2);
    r.free_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1000); };
    const std::uint64_t sent = registry.bytes_sent();
    auto outcome = pull(r, env());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 6);
    EXPECT_TRUE(outcome.error().message.starts_with("not enough room for the image ws2025-core in ")) << outcome.error().message;
    EXPECT_NE(outcome.error().message.find("GB missing)"), std::string::npos);
    ASSERT_TRUE(outcome.error().data);
    EXPECT_EQ((*outcome.error().data)["missing_bytes"], c.needed - 1000);
    EXPECT_EQ(registry.bytes_sent(), sent);
    // With the room it needs, the same pull goes ahead.
    r.free_bytes = [&](const std::filesystem::path&) { return std::optional<std::uint64_t>(c.needed); };
    ASSERT_TRUE(pull(r, env()));
  }
}

// A person short of room moves a VM's base elsewhere and links it back (or gives it a second
// name): the pull takes neither as the disk, removes nothing a VM is made from, and decides the
// room before it removes anything.
TEST_F(PullTest, APullNeverRemovesTheDiskAVmIsMadeFrom) {
  FakeImage img = image();
  fake.publish(img, registry);
  const std::string sha = testing::sha256_hex_of(img.qcow2);
  const auto disk = image_disk_path(root, "ws2025-core", true, sha);
  TempDir elsewhere;
  struct Case {
    const char* what;
    bool symbolic;
    bool vm;                              // dev1's record names the disk as its base
    std::optional<std::uint64_t> free;    // bytes free; none: the file system's answer
    int exit;                             // 0: pulled
    std::string says;                     // in the error's message, or in the report
  };
  const Case cases[] = {
      {"a VM's base linked back, short of room", true, true, 1000, 5, " is a link, which a pull never takes as the disk, and the VM dev1 is made from it: nothing was removed"},
      {"a VM's base linked back, with room", true, true, std::nullopt, 5, "the VM dev1 is made from it: nothing was removed"},
      {"a VM's base with a second name", false, true, std::nullopt, 5, " has other names (hard links), which a pull never takes as the disk, and the VM dev1"},
      {"a link no VM uses, short of room", true, false, 1000, 6, "GB missing); nothing was removed: " + disk.string() + " is a link"},
      {"a link no VM uses, with room", true, false, std::nullopt, 0, "replaced what stood in the disk's place: " + disk.string() + " is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(image_dir(root, "ws2025-core"), ec);
    std::filesystem::remove_all(root / "vms", ec);
    std::filesystem::create_directories(image_dir(root, "ws2025-core"));
    const auto moved = elsewhere.write(std::string("moved-") + (c.symbolic ? "s" : "h"), img.qcow2, 0444);
    if (c.symbolic) std::filesystem::create_symlink(moved, disk);
    else std::filesystem::create_hard_link(moved, disk);
    std::ofstream(disk_marker_path(disk)) << sha;
    if (c.vm) {
      std::filesystem::create_directories(root / "vms" / "dev1");
      std::ofstream(root / "vms" / "dev1" / "vm.json")
          << json{{"name", "dev1"},        {"variant", "ws2025-core"}, {"hypervisor", "libvirt"}, {"base", disk.string()},
                  {"overlay", "/x/o.qcow2"}, {"memory_mib", 8192},       {"cpus", 4}}
                 .dump();
    }
    PullRequest r = request(true);
    if (c.free) r.free_bytes = [&](const std::filesystem::path&) { return c.free; };
    const std::uint64_t sent = registry.bytes_sent();
    auto outcome = pull(r, env());
    if (c.exit != 0) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.exit);
      EXPECT_NE(outcome.error().message.find(c.says), std::string::npos) << outcome.error().message;
      EXPECT_EQ(registry.bytes_sent(), sent);
      // What stood at the disk's name is still there, and so is what it names.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(disk)));
      EXPECT_EQ(file_text(disk), img.qcow2);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      const PullReport report = ensure_image_pulled(*outcome, "ws2025-core", std::nullopt, true);
      EXPECT_NE(report.message.find(c.says), std::string::npos) << report.message;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(disk)));
      EXPECT_EQ(file_text(disk), img.qcow2);
    }
    EXPECT_EQ(file_text(moved), img.qcow2);
    std::filesystem::permissions(moved, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    std::filesystem::remove(moved, ec);
  }
}

TEST_F(PullTest, TheRoomRefusalNamesAnImageThatCanGo) {
  FakeImage img = image();
  fake.publish(img, registry);
  PullRequest r = request(true);
  r.free_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1000); };
  auto alone = pull(r, env());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().next, "free 0.0 GB there, then run it again");
  // A pulled image of another variant that no VM is made from is what `vm prune` frees.
  std::filesystem::create_directories(image_dir(root, "ws2022-core"));
  std::ofstream(image_manifest_path(root, "ws2022-core")) << testing::valid_manifest("ws2022-core").dump();
  ASSERT_TRUE(holds_pulled_image(root, "ws2022-core"));
  auto other = pull(r, env());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().next,
            "free 0.0 GB there (tavrel vm prune --windows ws2022-core removes an image no VM is made from), then run it again");
}

TEST_F(PullTest, APullOrPruneWaitsForThePullThatHoldsTheImage) {
  FakeImage img = image(3'000'000);
  fake.publish(img, registry);
  RegistryBehaviour slow;
  slow.chunk_bytes = 64u << 10;
  slow.chunk_pause = std::chrono::milliseconds(40);
  registry.set_behaviour(slow);
  const auto disk = image_disk_path(root, "ws2025-core", true, testing::sha256_hex_of(img.qcow2));
  std::expected<PullOutcome, CommandError> first = std::unexpected(CommandError{});
  std::thread running([&] { first = pull(request(true), env()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(partial_disk_path(disk, true)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Mid-transfer: neither a prune nor a second pull touches the folder; both say it is busy.
  auto prune = prune_image(root, "ws2025-core", std::chrono::milliseconds(200));
  PullRequest second = request(true);
  second.lock_wait = std::chrono::milliseconds(200);
  auto other = pull(second, env());
  ASSERT_FALSE(prune);
  ASSERT_FALSE(other);
  for (const auto* refused : {&prune.error(), &other.error()}) {
    EXPECT_EQ(refused->code, 3);
    EXPECT_EQ(refused->message, "the image ws2025-core is busy: another tavrel vm command is pulling or pruning it");
    EXPECT_EQ(refused->data, (json{{"variant", "ws2025-core"}, {"state", "image_busy"}}));
  }
  running.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(file_text(disk), img.qcow2);
  // Once the pull is done, the prune goes ahead.
  auto after = prune_image(root, "ws2025-core", std::chrono::milliseconds(200));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_FALSE(std::filesystem::exists(disk));
}

TEST_F(PullTest, ToolsThatDoNotStopTalkingAreStopped) {
  // Each oras and cosign run of a pull has a cap of its own, tighter than the runner's default:
  // a tool printing 8 MiB past its answer is ended before it gets to the end, and the pull
  // fails at that step.
  FakeImage img = image();
  fake.publish(img, registry);
  struct Case {
    const char* step;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"descriptor", 7, "cannot resolve " + registry.host() + "/devvm/devvm-image:ws2025-core"},
      {"cosign", 5, "the signature of "},
      {"manifest", 7, "cannot read the image's OCI manifest: "},
      {"blob", 7, "cannot read the image's manifest.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::ofstream(fake.dir() / "flood") << c.step << " " << (8u << 20) << "\n";
    std::error_code ec;
    std::filesystem::remove(fake.dir() / "flood.log", ec);
    auto outcome = pull(request(true), env());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
    EXPECT_EQ(log("flood.log"), "");
  }
}

TEST_F(PullTest, ProgressIsThrottled) {
  // 300 MB of qcow2 in JSON mode: a step is 67108864 bytes, so a handful of records, not one a chunk.
  FakeImage img;
  img.qcow2 = std::string(300'000'000, 'z');
  img.vhdx = "v";
  fake.publish(img, registry);
  auto outcome = pull(request(true), env(), ProgressMode::kJson);
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::size_t records = 0;
  std::size_t at = 0;
  while ((at = progress_out.text().find("\"type\":\"progress\"", at)) != std::string::npos) {
    ++records;
    ++at;
  }
  EXPECT_GE(records, 5u);   // start, four steps crossed, the end
  EXPECT_LE(records, 8u);
}

// The image's layers as the registry lists them: a layer is picked by its media type alone, and
// then its title must be the wanted one; what a layer does not say (its size, an annotation) is
// no reason to refuse the whole manifest.
TEST(OciManifest, ALayerIsPickedByItsMediaTypeThenItsTitle) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string disk = std::string(disk_media_type(true));
  auto layer = [&](const std::string& type, const std::string& title, const std::string& more = "") {
    return R"({"mediaType":")" + type + R"(","digest":")" + digest + R"(")" +
           (title.empty() ? "" : R"(,"annotations":{"org.opencontainers.image.title":")" + title + R"("})") + more + "}";
  };
  auto manifest = [](const std::string& layers) {
    return R"({"artifactType":"application/vnd.tavrel.devvm.v1","layers":[)" + layers + "]}";
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: the disk layer is found
    std::uint64_t size = 0;
  };
  const std::string no_single = "the image has no single " + disk + " layer named disk.qcow2";
  const std::vector<Case> cases = {
      {"one layer of the type, with its size", manifest(layer(disk, "disk.qcow2", R"(,"size":42)")), "", 42},
      {"two of the type, one rightly named", manifest(layer(disk, "disk.qcow2") + "," + layer(disk, "other")), no_single},
      {"the only one of the type named otherwise", manifest(layer(disk, "disk.vhdx.zst")), no_single},
      {"no size reads as 0", manifest(layer(disk, "disk.qcow2")), "", 0},
      {"a size that is no whole count reads as 0", manifest(layer(disk, "disk.qcow2", R"(,"size":-3)")), "", 0},
      {"another layer without digest or size", manifest(layer(disk, "disk.qcow2", R"(,"size":7)") + R"(,{"mediaType":"x"})"),
       "", 7},
      {"an annotation that is not text elsewhere",
       manifest(layer(disk, "disk.qcow2", R"(,"size":7)") + R"(,{"mediaType":"x","annotations":{"n":1}})"), "", 7},
      {"no layers at all", R"({"artifactType":"application/vnd.tavrel.devvm.v1"})", no_single},
      {"an artifact type that is not text", R"({"artifactType":5,"layers":[]})", "it is not a developers' VM image"},
      {"another artifact type", R"({"artifactType":"application/x","layers":[]})", "it is not a developers' VM image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_oci_manifest(c.bytes);
    std::expected<LayerRef, std::string> found = read ? parse_oci_manifest(*read, disk, "disk.qcow2")
                                                      : std::expected<LayerRef, std::string>(std::unexpected(read.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->digest, digest);
      EXPECT_EQ(found->size, c.size);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrel
