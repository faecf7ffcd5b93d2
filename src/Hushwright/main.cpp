/*
 * Hands the command line and HUSHWRIGHT_IDENTITY to Application::run and exits with its result.
 */
#include "Hushwright/App/Application.h"

int main(int argc, char** argv) {
    return Hushwright::Application::run(argc, argv, HUSHWRIGHT_IDENTITY);
}
