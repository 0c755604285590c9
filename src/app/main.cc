// vandrel: a read-only HTTP server for files stored in MongoDB GridFS.
#include "app/startup.h"

int main(int argc, char** argv) { vandrel::run(argc, argv); }
