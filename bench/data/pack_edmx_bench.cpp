// `pack edmx` of a model of 5,000 entity types (each with a key, a few columns and a foreign
// key) against `xmllint --noout` of the same file, in the same run. Aim: at most 1.5x.
// Run by hand: build/bench/data/tavrel_pack_edmx_bench [entities]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/lib/best_seconds.hpp"
#include "cli/src/pack/pack.hpp"
#include "testing/temp_dir.hpp"

int main(int argc, char** argv) {
  const int entities = argc > 1 ? std::atoi(argv[1]) : 5000;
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
  const std::string quoted = "'" + path.string() + "'";
  if (std::system(("xmllint --noout " + quoted).c_str()) != 0) {
    std::fprintf(stderr, "xmllint is needed (libxml2-utils)\n");
    return 1;
  }
  std::size_t script_bytes = 0;
  const double ours = tavrel::bench::best_seconds(5, [&] {
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    tavrel::pack::EdmxArgs args;
    args.edmx = path.string();
    auto script = tavrel::pack::read_ssdl_model(text, args.edmx, args);
    if (!script) {
      std::fprintf(stderr, "pack edmx failed: %s\n", script.error().c_str());
      std::exit(1);
    }
    script_bytes = script->size();
  });
  const double xmllint = tavrel::bench::best_seconds(5, [&] {
    if (std::system(("xmllint --noout " + quoted).c_str()) != 0) std::exit(1);
  });
  std::printf("pack edmx, %d entities (%zu bytes of model, %zu of script): %.3f s; xmllint --noout: %.3f s; "
              "ratio %.2f (aim <= 1.5)\n",
              entities, model.size(), script_bytes, ours, xmllint, ours / xmllint);
  return 0;
}
