#include "devkit/src/powershell/powershell_text.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace tavrel::powershell {
namespace {

TEST(QuotePowershell, DoublesEveryQuoteCharacterAndNothingElse) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      // U+2018..U+201B end a single-quoted literal in PowerShell just like U+0027.
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"\u2018\u201a\u201b", "'\u2018\u2018\u201a\u201a\u201b\u201b'"},
      // U+201C (a double quote) and neighbours of the quote block stay single.
      {"\u201c\u2017", "'\u201c\u2017'"},
      {"$(Remove-Item C:\\) `n \"x\"", "'$(Remove-Item C:\\) `n \"x\"'"},
      {"'; Stop-Computer; '", "'''; Stop-Computer; '''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quote_powershell(c.value), c.want);
  }
}

TEST(ParseClixml, ReadsPowershellErrorStreams) {
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  };
  const std::string objs = R"(<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/powershell/2004/04">)";
  const std::string progress =
      R"(<Obj S="progress" RefId="0"><TN RefId="0"><T>System.Management.Automation.PSCustomObject</T>)"
      R"(<T>System.Object</T></TN><MS><I64 N="SourceId">1</I64><PR N="Record"><AV>Preparing modules for )"
      R"(first use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR>)"
      R"(</MS></Obj>)";
  const Case cases[] = {
      {"no marker", "Name State\r\n---- -----\r\ndev1 Running\r\n", "Name State\r\n---- -----\r\ndev1 Running\r\n"},
      {"Get-VM failure with progress record",
       "#< CLIXML\r\n" + objs + progress +
           R"(<S S="Error">Get-VM : Hyper-V was unable to find a virtual machine with name &quot;dev1&quot;._x000D__x000A_</S>)"
           R"(<S S="Error">At line:1 char:1_x000D__x000A_</S></Objs>)",
       "\nGet-VM : Hyper-V was unable to find a virtual machine with name \"dev1\".\r\n"
       "At line:1 char:1\r\n"},
      {"Start-VM failure with its error record lines",
       "#< CLIXML\r\n" + objs +
           R"(<S S="Error">Start-VM : 'dev1' failed to start._x000D__x000A_</S>)"
           R"(<S S="Error">Not enough memory in the system to start the virtual machine dev1._x000D__x000A_</S>)"
           R"(<S S="Error">    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException_x000D__x000A_</S>)"
           R"(<S S="Error">    + FullyQualifiedErrorId : OutOfMemory,Microsoft.HyperV.PowerShell.Commands.StartVM_x000D__x000A_</S>)"
           R"(<S S="Error"> _x000D__x000A_</S></Objs>)",
       "\nStart-VM : 'dev1' failed to start.\r\n"
       "Not enough memory in the system to start the virtual machine dev1.\r\n"
       "    + CategoryInfo          : NotSpecified: (:) [Start-VM], VirtualizationException\r\n"
       "    + FullyQualifiedErrorId : OutOfMemory,Microsoft.HyperV.PowerShell.Commands.StartVM\r\n"
       " \r\n"},
      {"only the module preparation progress record", "#< CLIXML\r\n" + objs + progress + "</Objs>", "\n"},
      {"standard output before a warning naming a path",
       "Name : dev1\r\n#< CLIXML\r\n" + objs +
           R"(<S S="warning">The file &lt;C:\VMs\dev1.vhdx&gt; is in use_x000D__x000A_</S></Objs>)",
       "Name : dev1\r\n\nThe file <C:\\VMs\\dev1.vhdx> is in use\r\n"},
      {"element without trailing line break", "#< CLIXML " + objs + R"(<S S="error">Access is denied.</S></Objs>)",
       "\nAccess is denied.\n"},
      {"stream names ignore case; verbose and debug skipped",
       "#< CLIXML\n" + objs + R"(<S S="verbose">VERBOSE: loading</S><S S="WARNING">disk low</S>)"
           R"(<S S="debug">x</S><S S="Information">y</S><S S="Error">boom</S></Objs>)",
       "\ndisk low\nboom\n"},
      {"text before and after the block",
       "Starting\n#< CLIXML\n" + objs + R"(<S S="Error">failed</S></Objs>)" "done\n",
       "Starting\n\nfailed\ndone\n"},
      {"block without the marker", "x" + objs + R"(<S S="Error">e</S></Objs>)", "x\ne\n"},
      {"escaped ampersand before an entity name", "#< CLIXML\n" + objs + R"(<S S="Error">a &amp;quot; b &lt;c&gt; &apos;d&apos;</S></Objs>)",
       "\na &quot; b <c> 'd'\n"},
      {"character escapes: non-ASCII, surrogate half, short and broken",
       "#< CLIXML\n" + objs + R"(<S S="Error">caf_x00E9_ _xD83D_ _x12_ _x004G_ _X0041_ _x0041_</S></Objs>)",
       "\ncaf\u00e9 _xD83D_ _x12_ _x004G_ _X0041_ A\n"},
      {"truncated block is read to the end", "#< CLIXML\n" + objs + R"(<S S="Error">first_x000A_</S><S S="Error">cut off)",
       "\nfirst\n"},
      {"truncated attribute", "#< CLIXML\n" + objs + R"(<S S="Err)", "\n"},
      {"marker followed by plain text", "#< CLIXML not xml at all", "\nnot xml at all"},
      {"marker at the very end", "oops #< CLIXML", "oops \n"},
      {"two blocks", "#< CLIXML\n" + objs + R"(<S S="Error">one</S></Objs>)" + "#< CLIXML\n" + objs +
                         R"(<S S="Error">two</S></Objs>)",
       "\none\n\ntwo\n"},
      {"empty error element still ends in a line feed", "#< CLIXML\n" + objs + R"(<S S="Error"></S></Objs>)", "\n\n"},
      {"non-breaking space after the marker", "#< CLIXML\u00a0\u3000" + objs + R"(<S S="Error">e</S></Objs>)", "\ne\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_clixml(c.output), c.want);
  }
}

// A guest chooses what it prints: a megabyte of markers or blocks must cost what a megabyte of
// plain text costs, not a search over the rest of the answer for each of them.
TEST(ParseClixml, ReadsMarkerFloodsInTimeLinearInTheirSize) {
  struct Case {
    const char* what;
    std::string unit;
  };
  const std::string objs = R"(<Objs Version="1.1.0.1">)";
  const Case cases[] = {
      {"markers followed by plain text", "#< CLIXMLx"},
      {"empty blocks", objs + "</Objs>"},
      {"markers and blocks in turn", "#< CLIXML" + objs + R"(<S S="Error">e</S></Objs>)"},
      {"elements of a block", objs + R"(<S S="Error">e</S>)"},
  };
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    while (output.size() < kBytes) output += c.unit;
    output += "</Objs>\ntavrel-db|{}\n";
    const std::clock_t began = std::clock();
    const std::string read = parse_clixml(output);
    const double seconds = static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC;
    // A linear reading takes milliseconds; one search of the rest per marker takes many seconds.
    EXPECT_LT(seconds, 1.5);
    EXPECT_NE(read.find("\ntavrel-db|{}"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::powershell
