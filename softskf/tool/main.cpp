// softskf: provisions the software SKF token (see `softskf --help`).
#include "commands.h"
#include "store.h"
#include "tool_ossl.h"

#include <exception>
#include <iostream>

// Exit status 0 means success, 2 a usage problem (no command, or a UsageError), and 1 any other
// failure.
int main(int argc, char** argv) {
    using namespace softskf_tool;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // With no command at all, the command list goes to stderr, not stdout, so the output cannot be
    // taken for a successful help request.
    if (args.empty()) {
        std::cerr << "softskf: no command given\n" << OverallHelp(CommandTable());
        return 2;
    }
    try {
        const Invocation inv = Parse(CommandTable(), args);
        if (inv.help) {
            std::cout << (inv.command ? CommandHelp(*inv.command) : OverallHelp(CommandTable()));
            return 0;
        }
        RunCommand(inv, std::cout);
        // The flush comes before the stream check, so a buffered write that fails here still gives
        // exit 1.
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const UsageError& e) {
        std::cerr << "softskf: " << e.message << "\n";
        // A UsageError that names its command gets that command's usage line; otherwise the user
        // is pointed to the overall help.
        if (e.command != nullptr) {
            std::cerr << "usage: " << UsageLine(*e.command) << "\n";
        } else {
            std::cerr << "run 'softskf --help' for the list of commands\n";
        }
        return 2;
    } catch (const ToolError& e) {
        std::cerr << "softskf: " << e.what() << "\n";
    } catch (const softskf::StoreError& e) {
        std::cerr << "softskf: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "softskf: unexpected failure: " << e.what() << "\n";
    }
    // ToolError, StoreError and any other std::exception all print their message and end here with
    // status 1.
    return 1;
}
