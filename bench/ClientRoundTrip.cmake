# Round trips of the request against our server engine, which runs as a
# process of its own (ClientRoundTripPeer), beside a plain TCP echo.
if(TARGET hxserver AND TARGET hxclient)
  add_executable(client_round_trip_peer ClientRoundTripPeer.cpp)
  target_link_libraries(client_round_trip_peer PRIVATE hxserver hxloop)
  lumora_bench(ClientRoundTrip_bench.cpp LIBS hxclient)
  target_compile_definitions(ClientRoundTrip_bench PRIVATE
    LUMORA_ROUND_TRIP_PEER="$<TARGET_FILE:client_round_trip_peer>")
  add_dependencies(ClientRoundTrip_bench client_round_trip_peer)
endif()
