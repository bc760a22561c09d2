/*
 * Splits a string at each character found in a delimiter set and appends the pieces to a string
 * vector or a certlist, both through one shared template.
 */
#include "struct.h"

std::vector<std::string> my_publist;

namespace {

template <typename Container>
void SplitInto(const std::string& s, const std::string& delim, Container& ret) {
    size_t start = 0;
    for (;;) {
        size_t pos = s.find_first_of(delim, start);
        if (pos == std::string::npos) break;
        ret.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    // Always appended, so empty input gives one empty piece.
    ret.push_back(s.substr(start));
}

}  // namespace

void split(const std::string& s, const std::string& delim, std::vector<std::string>& ret) {
    SplitInto(s, delim, ret);
}

void split(const std::string& s, const std::string& delim, certlist& ret) {
    SplitInto(s, delim, ret);
}
