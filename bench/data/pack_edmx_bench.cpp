// `tavrel pack edmx` of a model of 5,000 entity types (each with a key, a few columns and a
// foreign key) against `xmllint --noout` of the same file, in the same run, each started as a
// process as a person runs it (the built program with its modules: start-up, the XML library's
// load, the read, the script written, the exit). Aim: at most 1.1x; past it the bench says MISSED.
// Run by hand: build/bench/data/tavrel_pack_edmx_bench [entities]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "bench/lib/run_quiet.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

int main(int argc, char** argv) {
  const int entities = argc > 1 ? std::atoi(argv[1]) : tavrel::bench::sized(5000, 50);
  std::string body;
  std::string sets;
  for (int i = 0; i < entities; ++i) {
    const std::string n = "E" + std::to_string(i);
    body += "<EntityType Name=\"" + n + "\"><Key><PropertyRef Name=\"Id\"/></Key>"
            "<Property Name=\"Id\" Type=\"int\" Nullable=\"false\" StoreGeneratedPattern=\"Identity\"/>"
            "<Property Name=\"Name\" Type=\"nvarchar\" MaxLength=\"200\"/>"
            "<Property Name=\"Amount\" Type=\"decimal\" Precision=\"12\" Scale=\"2\"/>"
            "<Property Name=\"At\" Type=\"datetime2\" Precision=\"7\"/>"
            "<Property Name=\"ParentId\" Type=\"int\"/></EntityType>\n";
    sets += "<EntitySet Name=\"" + n + "\" EntityType=\"M.Store." + n + "\" store:Type=\"Tables\" Schema=\"dbo\"/>\n";
    if (i > 0) {
      const std::string p = "E" + std::to_string(i - 1);
      body += "<Association Name=\"FK_" + n + "\"><End Role=\"P\" Type=\"M.Store." + p + "\"/><End Role=\"D\" Type=\"M.Store." +
              n + "\"/><ReferentialConstraint><Principal Role=\"P\"><PropertyRef Name=\"Id\"/></Principal><Dependent Role=\"D\">"
              "<PropertyRef Name=\"ParentId\"/></Dependent></ReferentialConstraint></Association>\n";
    }
  }
  const std::string model =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<edmx:Edmx xmlns:edmx=\"http://schemas.microsoft.com/ado/2009/11/edmx\">"
      "<edmx:Runtime><edmx:StorageModels><Schema Namespace=\"M.Store\" xmlns=\"http://schemas.microsoft.com/ado/2009/11/edm/ssdl\" "
      "xmlns:store=\"http://schemas.microsoft.com/ado/2007/12/edm/EntityStoreSchemaGenerator\">\n" +
      body + "<EntityContainer Name=\"C\">\n" + sets +
      "</EntityContainer></Schema></edmx:StorageModels></edmx:Runtime></edmx:Edmx>\n";
  tavrel::testing::TempDir dir("pack-bench");
  const auto path = dir.write("model.edmx", model);
  const std::string tavrel = tavrel::testing::tavrel_program().string();
  if (tavrel::bench::run_quiet({"xmllint", "--noout", path.string()}) != 0) {
    std::fprintf(stderr, "xmllint is needed (libxml2-utils)\n");
    return 1;
  }
  std::size_t script_bytes = 0;
  {
    // The script's size, from one run whose output is kept.
    const auto out = dir.path() / "script.sql";
    const auto run = tavrel::testing::run_tavrel({"pack", "edmx", path.string()}, tavrel::Env::from_process());
    std::ofstream(out, std::ios::binary) << run.out;
    if (run.exit_code != 0) {
      std::fprintf(stderr, "tavrel pack edmx failed\n");
      return 1;
    }
    script_bytes = std::filesystem::file_size(out);
  }
  const double ours = tavrel::bench::best_seconds(tavrel::bench::sized(7, 1), [&] {
    if (tavrel::bench::run_quiet({tavrel, "pack", "edmx", path.string()}) != 0) std::exit(1);
  });
  const double xmllint = tavrel::bench::best_seconds(tavrel::bench::sized(7, 1), [&] {
    if (tavrel::bench::run_quiet({"xmllint", "--noout", path.string()}) != 0) std::exit(1);
  });
  constexpr double kAim = 1.1;
  const double ratio = ours / xmllint;
  std::printf("tavrel pack edmx, %d entities (%zu bytes of model, %zu of script): %.3f s; xmllint --noout: %.3f s; "
              "ratio %.2f (aim <= %.1f)%s\n",
              entities, model.size(), script_bytes, ours, xmllint, ratio, kAim, ratio > kAim ? " MISSED" : "");
  return 0;
}
