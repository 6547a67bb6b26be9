# bash completion for yorlix-apm-agent                     -*- shell-script -*-

_yorlix_apm_agent()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    local options='--gateway --ou --cluster-name --kubeconfig --token
        --api-key-id --api-key-secret --version --help'
    local prefix= joined=
    COMPREPLY=()

    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # Bash normally splits "--kubeconfig=pa" at the "=" into three words; when
    # COMP_WORDBREAKS lacks "=", the whole thing arrives as one word instead.
    if [[ $cur == = ]]; then
        cur=
        joined=1
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
        joined=1
    elif [[ $cur == -*=* ]]; then
        prev=${cur%%=*}
        joined=1
        prefix=$prev=
        cur=${cur#*=}
    fi

    # The program accepts one or two dashes for every option.
    local name=
    if [[ $prev == -* ]]; then
        name=${prev#-}
        name=${name#-}
    fi
    case $name in
        kubeconfig)
            if declare -F _filedir >/dev/null && [[ -z $prefix ]]; then
                _filedir
            else
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "$cur"))
                [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
            fi
            return
            ;;
        gateway | ou | cluster-name | token | api-key-id | api-key-secret)
            # Free-form values: nothing sensible to offer.
            return
            ;;
    esac
    # A value joined to some other option: the program accepts nothing there.
    [[ -n $joined ]] && return

    # Only options mean anything to the program, so offer them even before a
    # dash has been typed.
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _yorlix_apm_agent yorlix-apm-agent
