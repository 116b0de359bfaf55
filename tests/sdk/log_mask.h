// Log messages of the system services compared whole, line numbers masked.
#pragma once

#include <cctype>
#include <string>

// Line numbers in "(123)" and "file.cpp:123" masked as N, so messages compare whole.
inline std::string MaskLine(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const bool afterParen = text[i] == '(';
        const bool afterCpp = text.compare(i, 5, ".cpp:") == 0;
        const size_t start = i + (afterCpp ? 5 : 1);
        size_t end = start;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        if ((afterCpp && end > start) || (afterParen && end > start && end < text.size() && text[end] == ')')) {
            out += text.substr(i, start - i) + "N";
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}
