#include "panel/my_app.h"

int main(int argc, char** argv) { return Nelvor::Sync::PanelMain(argc, argv); }
