#include "users/main_disconnect.hpp"
