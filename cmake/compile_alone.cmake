# Files compiled on their own rather than in their target's batches (see TAL_UNITY in Tal.cmake): mostly
# files whose file-local helpers or constants share a name with another file's of the same target.
tal_compile_alone(lumetra dispatch.cpp usage.cpp permission_commands_test.cpp dispatch_test.cpp capture_process_test.cpp capture_command_test.cpp)
tal_compile_alone(platform/capture x11_window_capture.cpp x11_window_grabber.cpp window_capture_test.cpp)
tal_compile_alone(platform/media ffmpeg_movie_file_writer.cpp ffmpeg_h264_input.cpp ffmpeg_aac_file_writer.cpp)
# A class of its with external linkage holds a file-local type: g++ warns of that unless the file is compiled as itself.
tal_compile_alone(platform/pointer x11_pointer.cpp)
tal_compile_alone(pontiq/app box_contact_test.cpp link_road_test.cpp)
tal_compile_alone(pontiq/audio room_audio_helper_test.cpp)
tal_compile_alone(pontiq/core options_test.cpp box_info_test.cpp commands_test.cpp auto_link_test.cpp)
tal_compile_alone(protocol/capi keys_test.cpp session_test.cpp)
tal_compile_alone(protocol/client pairing_test.cpp room_test.cpp tls_test.cpp http_test.cpp ws_test.cpp)
tal_compile_alone(protocol/core box.cpp verify.cpp)
tal_compile_alone(protocol/media h264_test.cpp)
tal_compile_alone(protocol/rtc/engine rtc_handshake_test.cpp rtc_keyframe_test.cpp)
tal_compile_alone(protocol/rtc/media h264_rtp.cpp receive_buffer_test.cpp h264_rtp_test.cpp)
tal_compile_alone(protocol/rtc/sctp association.cpp)
tal_compile_alone(protocol/rtc/transport dtls.cpp transport_test.cpp ice_agent_test.cpp)
tal_compile_alone(protocol/session box_session.cpp client_session_test.cpp)
# A program links its own copy of the signing team's file in place of the library's: the library's
# must stay an object of its own for the linker to leave it out.
tal_compile_alone(room-audio/shared signing_team.cpp)
tal_compile_alone(screen
  camera/camera_layout_test.cpp
  capture/desktop_x11_test.cpp
  capture/screen_events_test.cpp
  capture/screen_geometry.cpp
  capture/target_enumerator.cpp
  pointer/pointer_ax_sampler_test.cpp
  pointer/pointer_ax_sampler_events_test.cpp
  pointer/pointer_sampler_test.cpp)
tal_compile_alone(screen/ax ax_reader_test.cpp ax_identity_test.cpp ax_events_test.cpp ax_selection_test.cpp)
tal_compile_alone(screen/camera camera_recorder.cpp)
tal_compile_alone(screen/input shortcut_recorder_test.cpp shortcut_recorder_x11_test.cpp)
tal_compile_alone(screen/movie segmented_movie_ffmpeg_test.cpp segmented_movie_writer_test.cpp)
tal_compile_alone(screensaver/core saver_config_test.cpp)
tal_compile_alone(screensaver/view talvane_screen_saver_view.cpp canvas_web_session_test.cpp sky_view_test.cpp)
tal_compile_alone(sidecar/core
  app_identity.cpp
  rate_matcher.cpp
  mic_activity_monitor_test.cpp
  sidecar_event_test.cpp)
if(TAL_BENCH)
  tal_compile_alone(bench/pontiq-media data_rate_bench.cpp)
  tal_compile_alone(bench/protocol-core signature_bench.cpp)
endif()
