#include "shell/app.h"

int main() { return velmora::run_app(); }
