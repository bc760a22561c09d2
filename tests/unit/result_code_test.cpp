// The service's result codes and the page client's names for them are one
// list: every code the service names is in the client's ResultCode with the
// same name and value, and the client names no code the service lacks.

#include "ResultCode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// NAME: value pairs of the client's `export const ResultCode = Object.freeze({ ... })`.
std::map<std::string, int> ClientResultCodes() {
    std::ifstream in(CLIENT_ENVELOPE_JS);
    std::stringstream text;
    text << in.rdbuf();
    const std::string js = text.str();
    const auto begin = js.find("export const ResultCode = Object.freeze({");
    const auto end = begin == std::string::npos ? begin : js.find("});", begin);
    std::map<std::string, int> codes;
    if (end == std::string::npos) {
        return codes;
    }
    const std::string block = js.substr(begin, end - begin);
    const std::regex member(R"(^\s*([A-Z][A-Z0-9_]*):\s*(-?\d+),\s*$)");
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, member)) {
            codes.emplace(m[1].str(), std::stoi(m[2].str()));
        }
    }
    return codes;
}

TEST(ResultCodes, AreTheClientsNamesAndValues) {
    const std::map<std::string, int> client = ClientResultCodes();
    ASSERT_FALSE(client.empty()) << "no ResultCode block in " << CLIENT_ENVELOPE_JS;

    std::map<std::string, int> service;
    for (const ResultCode::Named& n : ResultCode::kNames) {
        EXPECT_TRUE(service.emplace(n.name, n.value).second) << "named twice: " << n.name;
    }
    for (const auto& [name, value] : service) {
        const auto it = client.find(name);
        if (it == client.end()) {
            ADD_FAILURE() << name << " = " << value << " is not in the client's ResultCode";
        } else {
            EXPECT_EQ(it->second, value) << name;
        }
    }
    for (const auto& [name, value] : client) {
        EXPECT_TRUE(service.count(name) != 0) << name << " = " << value << " is not one of the service's codes";
    }
}

TEST(ResultCodes, CodeOnlyResultsAreJson) {
    EXPECT_EQ(ResultCode::Only(ResultCode::kOriginNotAllowed), "{\"code\":-3}");
    EXPECT_EQ(ResultCode::Only(ResultCode::kError), "{\"code\":-1}");
}

}  // namespace
