#include "desktop/src/startup.hpp"

int main() { ternivaldo::desktop::run(); }
