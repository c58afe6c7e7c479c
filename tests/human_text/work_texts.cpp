// The work family's texts for the human-text test.

#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_run.hpp"
#include "tests/human_text/human_text.hpp"

namespace tavrel::human_text {

using nlohmann::json;

// Pairs each work command's name with a callable that renders its text through the real formatter.
// The ls and summary entries build their input from the string they are handed, while the targets
// entry starts from a fixed JSON answer given to from_answer.
std::vector<Builder> work_builders() {
  return {
      {"work ls",
       [](const std::string& v) {
         // One value fills repo, branch and the path's tail: "x" gives the path /home/dev/src/x.
         LocalWorktree w;
         w.repo = w.branch = v;
         w.path = "/home/dev/src/" + v;
         return format_local_worktree_block(w);
       }},
      from_answer("work targets",
                  R"({"local":{"os":"linux","tools":{},"project_worktrees":[{"path":"p","branch":"b"}],"worktrees":[]},
                      "vms":[{"name":"n","state":"s","inspection":"i"}]})",
                  [](const json& data) { return format_work_targets(data) + "\n"; }),
      {"work summary",
       [](const std::string& v) {
         // The value lands in four arguments, two of them inside JSON objects; the flags and
         // "claude" stay constant, so output varies only with v.
         return format_work_summary("/home/dev/src/" + v, v, true, false, json{{"name", v}}, "claude",
                                    json{{"label", v}}) +
                "\n";
       }},
  };
}

}  // namespace tavrel::human_text
