// Boost.URL compiled into this build, for the libc++ build where Debian's library cannot link.
#include <boost/url/src.hpp>
