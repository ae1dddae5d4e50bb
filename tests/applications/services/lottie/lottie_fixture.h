// Lottie files of our own, written by the tests: a 16 x 16 canvas with a
// 4 x 4 red square moving from x 4 to x 12 (its centre) over the frames.
#pragma once

#include <string>

inline std::string lottie_test_file(const std::string& fr = "30", const std::string& op = "60",
                                    const std::string& size = "16",
                                    const std::string& fill = R"({"a":0,"k":[1,0,0,1]})") {
  return R"({"v":"5.5.2","fr":)" + fr + R"(,"ip":0,"op":)" + op + R"(,"w":)" + size + R"(,"h":)" + size +
         R"(,"nm":"t","ddd":0,"assets":[],"layers":[{"ddd":0,"ind":1,"ty":4,"nm":"box","sr":1,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"p":{"a":1,"k":[{"t":0,"s":[4,8,0],"i":{"x":[1],"y":[1]},"o":{"x":[0],"y":[0]}},{"t":)" +
         op +
         R"(,"s":[12,8,0]}]},"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},"ao":0,"shapes":[{"ty":"rc","d":1,"s":{"a":0,"k":[4,4]},"p":{"a":0,"k":[0,0]},"r":{"a":0,"k":0},"nm":"r"},{"ty":"fl","c":)" +
         fill + R"(,"o":{"a":0,"k":100},"r":1,"nm":"f"}],"ip":0,"op":)" + op + R"(,"st":0,"bm":0}]})";
}
