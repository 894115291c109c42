#include "messenger/internal/app/app.h"

int main(int argc, char** argv) { return hx::messenger::app::Main(argc, argv); }
