#include "app/startup.h"

int main(int argc, char** argv) {
    return quintavo::app::run_program(quintavo::app::parse_options(argc, argv));
}
