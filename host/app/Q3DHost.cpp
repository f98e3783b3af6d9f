// Q3DHost: the console graph host that serves the LIPC session.

#include "host/HostEntry.h"

int main(int argc, char** argv)
{
    return Q3D::runHost(argc, argv);
}
