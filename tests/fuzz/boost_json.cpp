// Boost.JSON compiled into the fuzz target, so that the fuzzer sees its branches too.
#include <boost/json/src.hpp>
