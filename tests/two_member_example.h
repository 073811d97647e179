// The two-member example both the layout writers and the whole tool must produce: the listing
// "one.dat\r\nup\r\n", one.dat holding "xyz" and up empty, packed into 88 bytes.
#ifndef VEK_TESTS_TWO_MEMBER_EXAMPLE_H
#define VEK_TESTS_TWO_MEMBER_EXAMPLE_H

#include <string>

inline const std::string& two_member_example() {
    static const unsigned char bytes[88] = {
        'V', 'E', 'K', 'F', 2,   0,   0,   0, 2, 0, 0, 0, 40,  0,   0, 0,  // header
        72,  0,   0,   0,   3,   0,   0,   0, 0, 0, 0, 0,                  // record 1
        'o', 'n', 'e', '.', 'd', 'a', 't', 0, 0, 0, 0, 0,                  //
        80,  0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 'u', 'p', 0, 0,  // record 2
        0,   0,   0,   0,   24,  0,   0,   0,                              // offset table
        0,   0,   0,   0,   0,   0,   0,   0,                              // gap
        'x', 'y', 'z', 0,   0,   0,   0,   0,                              // one.dat
        0,   0,   0,   0,   0,   0,   0,   0,                              // up, then the end
    };
    static const std::string example(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return example;
}

#endif
