/* The shared library's own translation unit: the exports live in the core archive,
   which the link takes whole. */
#include "brellow.h"
