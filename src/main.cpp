// quenby: an HTTPS faucet that has the local Grin wallet send 1 Grin to a
// posted address, at most once a day per requester.

#include "service.h"

int main(int, char**, char** started_with) { quenby::run_service(started_with, quenby::Limits{}); }
